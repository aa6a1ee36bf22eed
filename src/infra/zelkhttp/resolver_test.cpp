#include "infra/zelkhttp/resolver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

#include "support/standin.h"

namespace zelk::zelkhttp {
namespace {

using namespace std::chrono_literals;

TEST(ResolvConfTest, ParsesNameServers) {
  struct Case {
    const char* name;
    const char* text;
    ServerList want;
  } cases[] = {
      {"v4 and v6 in order",
       "# c\nsearch lan\nnameserver 10.0.0.1\nnameserver fe80::1%eth0\nnameserver ::1\n",
       {"10.0.0.1:53", "[fe80::1]:53", "[::1]:53"}},
      {"extra words and blanks", "  nameserver\t192.168.1.1  # home\noptions ndots:2\n", {"192.168.1.1:53"}},
      {"none: fallback", "search lan\n", {"127.0.0.1:53"}},
      {"not an address: skipped", "nameserver dns.example\n", {"127.0.0.1:53"}},
  };
  // The fallback is the same in all cases, so the first two also show that it is not added once a
  // name server was found.
  for (const auto& c : cases) EXPECT_EQ(ParseResolvConf(c.text, "127.0.0.1:53"), c.want) << c.name;
}

TEST(ResolvConfTest, UnreadableFileFails) {
  // The second pair of parentheses calls the source; building it does not open the file, so the
  // error can only come from that call.
  auto servers = ResolvConfServers("/nonexistent/resolv.conf", "127.0.0.1:53")();
  ASSERT_FALSE(servers);
  // Only the start is compared, since the cause after it is the system's own text.
  EXPECT_TRUE(servers.error().Text().starts_with("failed to get DNS config: ")) << servers.error().Text();
}

TEST(DNSManagerTest, CachesAndKeepsListWhenReReadFails) {
  clock::FakeClock clock;
  // Each address contains the number of the read that produced it, so a result shows which read it
  // came from.
  int reads = 0;
  bool failing = false;
  DNSManager manager(
      [&]() -> Expected<ServerList> {
        ++reads;
        if (failing) return Fail("failed to get DNS config: gone");
        return ServerList{"10.0.0." + std::to_string(reads) + ":53"};
      },
      600s, &clock);
  EXPECT_EQ(manager.GetServers().value(), ServerList{"10.0.0.1:53"});
  clock.Advance(599s);
  EXPECT_EQ(manager.GetServers().value(), ServerList{"10.0.0.1:53"});
  EXPECT_EQ(reads, 1);
  // This makes exactly 600 s since the first read; the list counts as expired at that instant, not
  // just after it.
  clock.Advance(1s);
  failing = true;
  EXPECT_FALSE(manager.GetServers());
  failing = false;
  EXPECT_EQ(manager.GetServers().value(), ServerList{"10.0.0.3:53"});
}

// A scripted DNS exchange: answers per (server, v6), counting queries.
struct FakeDns {
  // A missing key yields an empty list, which to the resolver looks like a failed server. The name
  // is not part of the key, so a server answers alike for every host.
  std::map<std::pair<std::string, bool>, std::vector<std::string>> answers;
  std::vector<std::string> asked;  // "server A|AAAA name"
  std::mutex mu;
  // The function refers to this object rather than copying it: answers can be changed and asked
  // cleared between lookups, but the object must outlive every resolver using it.
  QueryFn Fn() {
    return [this](const std::string& server, const std::string& name, bool v6) {
      std::lock_guard lock(mu);
      asked.push_back(server + (v6 ? " AAAA " : " A ") + name);
      auto it = answers.find({server, v6});
      return it == answers.end() ? std::vector<std::string>{} : it->second;
    };
  }
};

class ResolverTest : public ::testing::Test {
 protected:
  ServerSource Servers() {
    // Plain labels are enough, since the scripted exchange uses a server only as a key and never
    // connects.
    return [] { return Expected<ServerList>(ServerList{"s1:53", "s2:53"}); };
  }
  clock::FakeClock clock_;
  FakeDns dns_;
};

TEST_F(ResolverTest, OrderFallbackAndIpv6) {
  DNSManager manager(Servers(), 600s, &clock_);
  dns_.answers[{"s2:53", false}] = {"10.1.1.1", "10.1.1.2"};
  Resolver resolver(manager, 600s, true, dns_.Fn(), &clock_);
  EXPECT_EQ(resolver.Lookup("meta.test").value(), (std::vector<std::string>{"10.1.1.1", "10.1.1.2"}));
  // s1 has no answer, so s2 is asked; its A records end the search, and no AAAA query follows
  // although IPv6 is on.
  EXPECT_EQ(dns_.asked, (std::vector<std::string>{"s1:53 A meta.test.", "s2:53 A meta.test."}));

  // Only AAAA anywhere: asked again from the first server.
  dns_.asked.clear();
  dns_.answers = {{{"s2:53", true}, {"::1"}}};
  // The host already ends in a dot, and the queries below show that no second one is added.
  EXPECT_EQ(resolver.Lookup("v6only.test.").value(), std::vector<std::string>{"::1"});
  EXPECT_EQ(dns_.asked, (std::vector<std::string>{"s1:53 A v6only.test.", "s2:53 A v6only.test.",
                                                  "s1:53 AAAA v6only.test.", "s2:53 AAAA v6only.test."}));

  // This resolver has a cache of its own. The script still holds an AAAA answer at s2, so the
  // failure shows that AAAA was not asked.
  Resolver noV6(manager, 600s, false, dns_.Fn(), &clock_);
  auto failed = noV6.Lookup("v6only2.test");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "failed to resolve domain v6only2.test");
}

TEST_F(ResolverTest, IpLiteralAndCacheLifetime) {
  DNSManager manager(Servers(), 600s, &clock_);
  dns_.answers[{"s1:53", false}] = {"10.1.1.1"};
  // The 30 s are well below the server list's 600 s, so only the address cache expires in this
  // test.
  Resolver resolver(manager, 30s, true, dns_.Fn(), &clock_);
  EXPECT_EQ(resolver.Lookup("127.0.0.1").value(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(resolver.Lookup("::1").value(), std::vector<std::string>{"::1"});
  EXPECT_TRUE(dns_.asked.empty());

  // Stored at 0 s and valid until 30 s: the lookup at 29 s is served from the cache, the one at 30
  // s is not.
  resolver.Lookup("meta.test").value();
  clock_.Advance(29s);
  resolver.Lookup("meta.test").value();
  EXPECT_EQ(dns_.asked.size(), 1u);
  clock_.Advance(1s);  // at the expiry: asked again
  resolver.Lookup("meta.test").value();
  EXPECT_EQ(dns_.asked.size(), 2u);

  // A failure is not cached.
  dns_.answers.clear();
  EXPECT_FALSE(resolver.Lookup("gone.test"));
  EXPECT_FALSE(resolver.Lookup("gone.test"));
  // A failed lookup costs four queries, two servers times two record types. With the two earlier
  // ones that makes 10; a cached failure would leave 6.
  EXPECT_EQ(dns_.asked.size(), 2u + 4u + 4u);
}

// The real DNS exchange against the stand-in's name servers.
class AresStandinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nlohmann::json scenario = {{"dns",
                                {{"servers",
                                  {{{"name", "dead"}, {"mode", "drop"}},
                                   {{"name", "empty"}, {"mode", "nodata"}},
                                   {{"name", "good"},
                                    {"zones",
                                     {{"meta.test", {{"A", {"127.0.0.1", "127.0.0.2"}}}},
                                      {"v6only.test", {{"AAAA", {"::1"}}}},
                                      {"alias.test", {{"CNAME", "meta.test"}}}}}}}}}}};
    standin_ = new testing::Standin(scenario);
    std::ifstream in(standin_->Root() + "/dns-ports.json");
    ports_ = nlohmann::json::parse(in);
  }
  static void TearDownTestSuite() { delete standin_; }
  static std::string Server(const char* name) { return "127.0.0.1:" + std::to_string(ports_[name].get<int>()); }
  // Counts the journal entries of one server. The journal runs on across the tests of the suite,
  // so they compare with an earlier count and not with a fixed number.
  static std::size_t Queries(const char* server) { return standin_->JournalWhere("server", server).size(); }

  static inline testing::Standin* standin_ = nullptr;
  static inline nlohmann::json ports_;
};

TEST_F(AresStandinTest, AnswersAndChains) {
  EXPECT_EQ(AresQuery(Server("good"), "meta.test.", false), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  // The alias holds only a CNAME, yet the addresses of its target are returned.
  EXPECT_EQ(AresQuery(Server("good"), "alias.test.", false), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(AresQuery(Server("good"), "v6only.test.", true), std::vector<std::string>{"::1"});
  // A known name without that record type, an unknown name and a server without data all give the
  // same empty result, which makes Resolve go on.
  EXPECT_TRUE(AresQuery(Server("good"), "v6only.test.", false).empty());
  EXPECT_TRUE(AresQuery(Server("good"), "unknown.test.", false).empty());
  EXPECT_TRUE(AresQuery(Server("empty"), "meta.test.", false).empty());
}

TEST_F(AresStandinTest, DeadAndEmptyServersFallThroughToTheNext) {
  DNSManager manager(
      [] {
        return Expected<ServerList>(ServerList{Server("dead"), Server("empty"), Server("good")});
      },
      600s);
  // Query function and clock are left at their defaults, so this runs AresQuery in real time.
  Resolver resolver(manager, 600s, true);
  const auto deadBefore = Queries("dead");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolver.Lookup("meta.test").value(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1500ms);  // the dead server had its 2 s
  // One query only: there is no retry, and the good server's A answer ends the search before an
  // AAAA round could reach the dead server again.
  EXPECT_EQ(Queries("dead"), deadBefore + 1);
  const auto goodBefore = Queries("good");
  resolver.Lookup("meta.test").value();  // cached
  // An unchanged count shows that the second lookup sent nothing to the server that had answered
  // the first.
  EXPECT_EQ(Queries("good"), goodBefore);
}

}  // namespace
}  // namespace zelk::zelkhttp
