/*
 * Checks the name encoding and the advertiser's behaviour without touching a network. A fake
 * responder writes each call into a shared Calls record, which the tests compare with the expected
 * order of registrations and withdrawals. The same fake flags overlapping calls, which the
 * concurrency test uses to check the advertiser's locking.
 */
#include "internal/pkg/mdns/mdns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zelk::mdns {
namespace {

using std::chrono::milliseconds;

// Records what the advertiser asks of the responder, and notices calls that
// overlap (which the advertiser's lock must prevent).
struct Calls {
  // Guards the log, the registrations and the count of responders made. The tests read them
  // without it, once no other thread is calling the advertiser.
  std::mutex mu;
  std::vector<std::string> log;  // "register <instance>" / "withdraw"
  std::vector<Registration> registrations;
  // Calls currently within the responder. Atomic, because it is counted before mu is taken.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int made = 0;
  bool failRegister = false;
};

class FakeResponder final : public Responder {
 public:
  explicit FakeResponder(Calls& calls) : calls_(calls) {}
  Status Register(const Registration& r) override {
    // Must come before the lock: once mu serialised the calls, an overlap could no longer be seen.
    Enter guard(calls_);
    std::lock_guard lock(calls_.mu);
    calls_.log.push_back("register " + r.InstanceName);
    calls_.registrations.push_back(r);
    // The refusal comes after the call is recorded, so a refused attempt still shows in the log.
    if (calls_.failRegister) return Fail("no network");
    return {};
  }
  void Withdraw() override {
    Enter guard(calls_);
    std::lock_guard lock(calls_.mu);
    calls_.log.push_back("withdraw");
  }

 private:
  // Counts a call in and out. fetch_add returns the previous value, so the first caller gets 0 and
  // one arriving during its stay gets 1, which sets overlapped. The sleep keeps each call inside
  // long enough for an overlap to be likely.
  struct Enter {
    explicit Enter(Calls& c) : c_(c) {
      if (c_.inside.fetch_add(1) != 0) c_.overlapped = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ~Enter() { c_.inside.fetch_sub(1); }
    Calls& c_;
  };
  Calls& calls_;
};

// The options hold a reference to calls, so it must outlive every advertiser made from them. The
// dotted host name exercises the cut to the first label, and the 1 ms gap replaces the default
// five seconds.
Options FakeOptions(Calls& calls, bool factoryFails = false) {
  Options o;
  o.responder = [&calls, factoryFails]() -> Expected<std::unique_ptr<Responder>> {
    if (factoryFails) return Fail("no multicast");
    std::lock_guard lock(calls.mu);
    ++calls.made;
    return std::unique_ptr<Responder>(std::make_unique<FakeResponder>(calls));
  };
  o.port = 8096;
  o.renameGap = milliseconds(1);
  o.hostname = []() -> Expected<std::string> { return std::string("nas.example.lan"); };
  o.interfaces = [] { return std::vector<util::NetInterface>{}; };
  return o;
}

TEST(InstanceNameTest, Base64OfTheNameCutToTenCodePoints) {
  struct Case {
    std::string name;
    std::string want;  // base64 of the announced text
  };
  const Case cases[] = {
      {"", "RE8tUml6aWQ="},                                                        // "DO-Rizid"
      {"Living Room", "TGl2aW5nIFJvby4uLg=="},                                     // "Living Roo..."
      {"Zelk Media Server", "WmVsayBNZWRpYS4uLg=="},                               // 17 characters: "Zelk Media..."
      {"abcdefghij", "YWJjZGVmZ2hpag=="},                                          // exactly 10: whole
      {"a", "YQ=="},                                                               // padding kept
      {"家庭影院服务器一号机", "5a625bqt5b2x6Zmi5pyN5Yqh5Zmo5LiA5Y+35py6"},        // 10 Han characters: whole
      {"家庭影院服务器一号机器", "5a625bqt5b2x6Zmi5pyN5Yqh5Zmo5LiA5Y+35py6Li4u"},  // 11: the first 10 and "..."
  };
  // "Living Roo..." is 13 bytes and encodes to 20 characters with padding; ten Han characters are
  // 30 bytes and encode to 40 without any.
  for (const Case& c : cases) EXPECT_EQ(getInstanceName(c.name), c.want) << c.name;
  // A 4-byte emoji is one code point.
  EXPECT_EQ(getInstanceName("\xF0\x9F\x8E\xAC"
                            "123456789X"),
            getInstanceName("\xF0\x9F\x8E\xAC"
                            "123456789..."));
  // Ten code points in 13 bytes, kept whole; a limit counted in bytes would have cut it.
  EXPECT_EQ(getInstanceName("\xF0\x9F\x8E\xAC"
                            "123456789"),
            "8J+OrDEyMzQ1Njc4OQ==");
}

TEST(AdvertiserTest, RegistersTheServiceWithItsRecords) {
  Calls calls;
  Advertiser a(FakeOptions(calls));
  a.Init("Living Room", "0123456789abcdef0123456789abcdef");
  ASSERT_EQ(calls.registrations.size(), 1u);
  const Registration& r = calls.registrations[0];
  EXPECT_EQ(r.InstanceName, getInstanceName("Living Room"));
  EXPECT_EQ(r.ServiceType, "_zelk_media._tcp");
  EXPECT_EQ(r.Domain, "local");
  EXPECT_EQ(r.Port, 8096);
  EXPECT_EQ(r.Txt, std::vector<std::string>{"server_guid=0123456789abcdef0123456789abcdef"});
  EXPECT_TRUE(r.HostLabel.starts_with("nas-")) << r.HostLabel;  // the host's first label
  // Requires more than 15 digits after "nas-", which a time in seconds (10 digits) or milliseconds
  // (13) would not reach.
  EXPECT_GT(r.HostLabel.size(), 4u + 15u);

  a.Init("Living Room", "");  // a new registration replaces the old one
  EXPECT_EQ(calls.log, (std::vector<std::string>{"register " + getInstanceName("Living Room"), "withdraw",
                                                 "register " + getInstanceName("Living Room")}));
  EXPECT_TRUE(calls.registrations[1].Txt.empty());
  // The fake's sleeps in the first registration and in the withdrawal separate the two time
  // stamps.
  EXPECT_NE(calls.registrations[1].HostLabel, calls.registrations[0].HostLabel);
}

TEST(AdvertiserTest, HostLabelFallsBackAndStaysOneLabel) {
  Calls calls;
  Options o = FakeOptions(calls);
  o.hostname = []() -> Expected<std::string> { return Fail("no host name"); };
  // The temporary advertiser is destroyed at the end of the statement, so the next one starts with
  // no responder and no recorded state.
  Advertiser(o).Init("n", "g");
  o.hostname = []() -> Expected<std::string> { return std::string(80, 'h'); };
  Advertiser(o).Init("n", "g");
  ASSERT_EQ(calls.registrations.size(), 2u);
  EXPECT_TRUE(calls.registrations[0].HostLabel.starts_with("DO-Rizid-"));
  // The 80-character host is cut to 43 bytes, and the 20-byte suffix brings the label to exactly
  // 63.
  EXPECT_LE(calls.registrations[1].HostLabel.size(), 63u);
}

TEST(AdvertiserTest, RenameAndCloseFollowTheRecordedAdvertisement) {
  Calls calls;
  Options o = FakeOptions(calls);
  o.renameGap = milliseconds(50);
  Advertiser a(o);
  a.UpdateDnssdName("Early", "g");  // nothing registered yet
  a.Close();
  EXPECT_TRUE(calls.log.empty());

  a.Init("Old", "g");
  const auto start = std::chrono::steady_clock::now();
  a.UpdateDnssdName("New", "g");
  // The rename blocks its caller for the whole gap.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
  a.Close();
  a.Close();                        // already stopped: nothing more to withdraw
  a.UpdateDnssdName("Again", "g");  // stopped but recorded: registers anew
  // The list ends with a registration because the advertiser is still alive when the log is
  // compared; its destructor's withdrawal comes later.
  const std::vector<std::string> want = {"register " + getInstanceName("Old"), "withdraw",
                                         "register " + getInstanceName("New"), "withdraw",
                                         "register " + getInstanceName("Again")};
  EXPECT_EQ(calls.log, want);
  EXPECT_EQ(calls.made, 2);  // Close released the responder; the next registration made a new one
}

// The package functions reach the bound advertiser only; its end withdraws
// what it announced.
TEST(AdvertiserTest, PackageFunctionsUseTheBoundAdvertiser) {
  Calls calls;
  Options o = FakeOptions(calls);
  o.renameGap = milliseconds(1);
  Init("Unbound", "g");
  {
    // The advertiser is bound only within this scope, so "Unbound" and "Later" leave no trace. The
    // last "withdraw" expected below comes from its destruction.
    BoundAdvertiser bound(o);
    Init("Bound", "g");
    Close();
    UpdateDnssdName("Renamed", "g");
  }
  Init("Later", "g");
  const std::vector<std::string> want = {"register " + getInstanceName("Bound"), "withdraw",
                                         "register " + getInstanceName("Renamed"), "withdraw"};
  EXPECT_EQ(calls.log, want);
}

TEST(AdvertiserTest, FailuresLeaveNoAdvertisement) {
  Calls calls;
  // The factory fails before a fake exists, so nothing can reach the log.
  Advertiser noResponder(FakeOptions(calls, /*factoryFails=*/true));
  noResponder.Init("A", "g");
  noResponder.UpdateDnssdName("B", "g");  // never registered: nothing to rename
  EXPECT_TRUE(calls.log.empty());

  // Here a responder is made but refuses the registration. Neither flag gets set, so Close and the
  // destructor send no withdrawal.
  calls.failRegister = true;
  Advertiser refused(FakeOptions(calls));
  refused.Init("A", "g");
  refused.Close();  // nothing running, nothing recorded
  EXPECT_EQ(calls.log, std::vector<std::string>{"register " + getInstanceName("A")});
}

TEST(AdvertiserConcurrencyTest, OperationsNeverInterleave) {
  Calls calls;
  Advertiser a(FakeOptions(calls));
  // Registering first sets recorded_, so renames and closes take effect from the first step of
  // each thread.
  a.Init("start", "g");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&a, t] {
      for (int i = 0; i < 25; ++i) {
        // Threads 0 to 3 start with Init, rename, Close and Init, and each moves on to the next
        // operation every step, so different operations compete for the lock.
        switch ((t + i) % 3) {
          case 0:
            a.Init("init", "g");
            break;
          case 1:
            a.UpdateDnssdName("rename", "g");
            break;
          default:
            a.Close();
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(calls.overlapped);
  // Never two registrations without a withdrawal between them.
  std::string last;
  // Since last starts empty, the first registration passes; each later one must directly follow a
  // withdrawal.
  for (const auto& entry : calls.log) {
    if (entry != "withdraw") {
      EXPECT_FALSE(last.starts_with("register")) << "two registrations without a withdrawal";
    }
    last = entry;
  }
}

}  // namespace
}  // namespace zelk::mdns
