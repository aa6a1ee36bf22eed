/*
 * Checks address selection against a scripted list of interfaces, with a last test on the running
 * system. The fake source is moved into the Network under test, while the test keeps a plain
 * reference and changes the list between calls; what is still returned afterwards shows what was
 * remembered. That reference is usable just as long as the Network that owns the fake.
 */
#include "internal/util/network.h"

#include <gtest/gtest.h>

namespace zelk::util {
namespace {

class FakeNet final : public NetSource {
 public:
  std::vector<NetInterface> interfaces;
  std::map<std::string, long> speeds;
  bool fail = false;
  // Counts calls, failed ones included, which shows whether an address came from memory.
  int lists = 0;
  bool List(std::vector<NetInterface>& out) override {
    ++lists;
    if (fail) return false;
    out = interfaces;
    return true;
  }
  long Speed(const std::string& name) override { return speeds.contains(name) ? speeds[name] : 0; }
};

NetInterface If(std::string name, std::vector<std::string> addresses, unsigned flags = IFF_UP) {
  NetInterface i;
  i.name = std::move(name);
  i.addresses = std::move(addresses);
  i.flags = flags;
  return i;
}

TEST(NetworkTest, LocalAddressSkipsIneligibleInterfacesAndIsRemembered) {
  auto fake = std::make_unique<FakeNet>();
  FakeNet& net = *fake;
  net.interfaces = {
      If("lo", {"127.0.0.1"}, IFF_UP | IFF_LOOPBACK),
      If("docker0", {"172.17.0.1"}),
      If("br-1", {"172.18.0.1"}),
      If("eth9", {"10.9.9.9"}, 0),  // down
      If("eth0", {"fe80::1", "::ffff:192.168.1.20", "192.168.1.21"}),
      If("eth1", {"10.0.0.5"}),
  };
  net.speeds = {{"eth0", 100}, {"eth1", 1000}};
  Network network(std::move(fake));
  EXPECT_EQ(network.GetFastestLocalPrivateIp(), "10.0.0.5");  // nothing remembered yet
  EXPECT_EQ(network.GetLocalPrivateIp(), "192.168.1.20");     // a mapped address counts
  net.interfaces.clear();
  EXPECT_EQ(network.GetLocalPrivateIp(), "192.168.1.20");
  EXPECT_EQ(network.GetFastestLocalPrivateIp(), "192.168.1.20");  // the remembered one, though eth1 is faster
}

// The free functions reach the bound network while it lives, so its address
// is remembered across calls; the system source again once it is gone.
TEST(NetworkTest, FreeFunctionsUseTheBoundNetwork) {
  auto fake = std::make_unique<FakeNet>();
  FakeNet& net = *fake;
  net.interfaces = {If("eth0", {"192.168.7.7"})};
  {
    BoundNetwork bound(std::move(fake));
    EXPECT_EQ(GetLocalPrivateIp(), "192.168.7.7");
    net.interfaces.clear();
    EXPECT_EQ(GetLocalPrivateIp(), "192.168.7.7");
    EXPECT_TRUE(GetLocalNetInterfaces().empty());
    // The first address call lists, the second uses the remembered one, and the interface query
    // lists again.
    EXPECT_EQ(net.lists, 2);
  }
  EXPECT_NE(GetLocalPrivateIp(), "192.168.7.7");
}

TEST(NetworkTest, NothingFoundIsNotRemembered) {
  auto fake = std::make_unique<FakeNet>();
  FakeNet& net = *fake;
  net.fail = true;
  Network network(std::move(fake));
  EXPECT_EQ(network.GetLocalPrivateIp(), "");
  EXPECT_TRUE(network.GetLocalNetInterfaces().empty());
  net.fail = false;
  net.interfaces = {If("eth0", {"127.0.0.2"}), If("wlan0", {"10.1.1.1"})};
  EXPECT_EQ(network.GetLocalPrivateIp(), "10.1.1.1");
}

TEST(NetworkTest, FastestTakesTheLastAddressOfTheFirstFastest) {
  auto fake = std::make_unique<FakeNet>();
  fake->interfaces = {If("eth0", {"10.0.0.1", "10.0.0.2"}), If("eth1", {"10.0.1.1"}), If("eth2", {"10.0.2.1"})};
  // eth0 sets the best speed to 1000 and its second address replaces the first; eth1 only equals
  // that, and -1 does not exceed the starting 0.
  fake->speeds = {{"eth0", 1000}, {"eth1", 1000}, {"eth2", -1}};
  Network network(std::move(fake));
  EXPECT_EQ(network.GetFastestLocalPrivateIp(), "10.0.0.2");
}

TEST(NetworkTest, InterfacesListIsEligibleOnly) {
  auto fake = std::make_unique<FakeNet>();
  // Three are dropped, each for a different reason: lo by its loopback flag, virbr0 by its prefix,
  // eth1 because its addresses are marked unreadable.
  fake->interfaces = {If("lo", {}, IFF_UP | IFF_LOOPBACK), If("virbr0", {}), If("eth0", {}), If("eth1", {})};
  fake->interfaces[3].addressesReadable = false;
  Network network(std::move(fake));
  auto list = network.GetLocalNetInterfaces();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "eth0");
}

TEST(NetworkTest, SystemSourceListsLoopback) {
  std::vector<NetInterface> list;
  ASSERT_TRUE(NewSystemNetSource()->List(list));
  bool loopback = false;
  for (const auto& i : list) loopback = loopback || (i.flags & IFF_LOOPBACK);
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace zelk::util
