#include "internal/handler/login_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelk::handler {
namespace {

using std::chrono::seconds;

// The account the user name "admin" is, as the login's lookup names it.
constexpr char kAdminAccount[] = "u-admin";

// One login attempt of a scenario, after the clock moved `after` seconds.
struct Step {
  int after;
  const char* name;
  const char* address;
  bool right;        // the right password
  const char* want;  // "in", "wrong" or "held" (refused unchecked)
};

std::string Attempt(LoginThrottle& t, const Step& s) {
  auto a = t.Begin(s.name, s.address);
  if (!a.Allowed()) return "held";
  if (s.right) {
    a.Succeeded();
    return "in";
  }
  a.Failed();
  return "wrong";
}

std::vector<Step> Guesses(const char* name, std::vector<const char*> addresses) {
  std::vector<Step> steps;
  for (const char* a : addresses) steps.push_back({0, name, a, false, "wrong"});
  return steps;
}

std::vector<Step> GuessesFrom(const char* address, std::vector<const char*> names) {
  std::vector<Step> steps;
  for (const char* n : names) steps.push_back({0, n, address, false, "wrong"});
  return steps;
}

std::vector<Step> Then(std::vector<Step> first, std::vector<Step> more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

TEST(LoginThrottleTest, HoldsBackANameOrAnAddressAfterFiveFailures) {
  const auto fiveForBob = Guesses("bob", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"});
  const auto fiveFromA = GuessesFrom("10.0.0.9", {"n1", "n2", "n3", "n4", "n5"});
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a name is held 30 s, then its right password gets in and its count starts over",
       Then(fiveForBob, {{0, "bob", "10.0.0.6", true, "held"},
                         {29, "bob", "10.0.0.6", true, "held"},
                         {1, "bob", "10.0.0.6", true, "in"},
                         {0, "bob", "10.0.0.7", false, "wrong"},
                         {0, "bob", "10.0.0.7", true, "in"}})},
      {"four failures hold nothing back",
       Then(Guesses("bob", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}), {{0, "bob", "10.0.0.1", true, "in"}})},
      {"each failure after a pause doubles the next, up to 15 minutes",
       Then(fiveForBob, {{30, "bob", "10.0.0.6", false, "wrong"},  // 60 s
                         {59, "bob", "10.0.0.6", true, "held"},
                         {1, "bob", "10.0.0.6", false, "wrong"},    // 120 s
                         {120, "bob", "10.0.0.6", false, "wrong"},  // 240 s
                         {240, "bob", "10.0.0.6", false, "wrong"},  // 480 s
                         {480, "bob", "10.0.0.6", false, "wrong"},  // 960 s, cut to 900
                         {899, "bob", "10.0.0.6", true, "held"},
                         {1, "bob", "10.0.0.6", true, "in"}})},
      {"a right password gets in after a longer pause too",
       Then(fiveForBob, {{30, "bob", "10.0.0.6", false, "wrong"}, {60, "bob", "10.0.0.6", true, "in"}})},
      {"failures older than 15 minutes are forgotten",
       Then(Guesses("bob", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}),
            {{900, "bob", "10.0.0.5", false, "wrong"}, {0, "bob", "10.0.0.5", true, "in"}})},
      {"names are counted as the lookup matches them",
       Then(Guesses("Bob", {"10.0.0.1", "10.0.0.2"}),
            Then(Guesses("BOB", {"10.0.0.3", "10.0.0.4", "10.0.0.5"}), {{0, "bOb", "10.0.0.6", true, "held"}}))},
      {"an address is held for every name; other addresses are not",
       Then(fiveFromA, {{0, "dave", "10.0.0.9", true, "held"}, {0, "dave", "10.0.0.8", true, "in"}})},
      {"without an address only names count",
       Then(GuessesFrom("", {"n1", "n2", "n3", "n4", "n5"}), {{0, "dave", "", true, "in"}})},
      {"a right password clears its name, not its address",
       Then(GuessesFrom("10.0.0.9", {"n1", "n2", "n3", "n4"}), {{0, "dave", "10.0.0.9", true, "in"},
                                                                {0, "n5", "10.0.0.9", false, "wrong"},
                                                                {0, "dave", "10.0.0.9", true, "held"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock::FakeClock clock;
    LoginThrottle throttle({}, &clock);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      clock.Advance(seconds(s.after));
      EXPECT_EQ(Attempt(throttle, s), s.want) << "step " << i << ": " << s.name << " from " << s.address;
    }
  }
}

// Attempts still being checked count: a burst of parallel guesses cannot
// all pass before the first of them fails. A dropped attempt counts as
// neither right nor wrong.
TEST(LoginThrottleTest, AttemptsBeingCheckedCountWithTheFailures) {
  clock::FakeClock clock;
  // Nothing finishes while the sixth waits: it is refused at the end of its wait.
  LoginThrottle throttle({.inFlightWait = std::chrono::milliseconds(20)}, &clock);
  std::vector<LoginThrottle::Attempt> checking;
  for (int i = 0; i < 5; ++i) {
    checking.push_back(throttle.Begin("bob", "10.0.0." + std::to_string(i)));
    ASSERT_TRUE(checking.back().Allowed()) << i;
  }
  EXPECT_FALSE(throttle.Begin("bob", "10.0.0.99").Allowed());
  checking.pop_back();  // dropped unfinished
  EXPECT_TRUE(throttle.Begin("bob", "10.0.0.99").Allowed());
  for (auto& a : checking) a.Failed();
  EXPECT_TRUE(throttle.Begin("bob", "10.0.0.99").Allowed()) << "four failures";
  throttle.Begin("bob", "10.0.0.99").Failed();
  clock.Advance(seconds(30));
  // After a pause, one attempt at a time.
  auto next = throttle.Begin("bob", "10.0.0.99");
  EXPECT_TRUE(next.Allowed());
  EXPECT_FALSE(throttle.Begin("bob", "10.0.0.98").Allowed());
}

// A name's pause does not hold back an address of its own from which the
// name logged in within 30 days and which has failed nothing itself; every
// other rule holds.
TEST(LoginThrottleTest, AKnownAddressGetsPastItsNamesPause) {
  struct Known {
    const char* address;
    bool shared;
  };
  struct Case {
    const char* name;
    Known login;  // where the name got in before the guessing
    int after;    // seconds from that login to the guessing
    Known from;   // where the name tries once its name is held
    bool failOnceFromThere;
    const char* want;
  } cases[] = {
      {"the known address", {"10.0.0.7", false}, 60, {"10.0.0.7", false}, false, "in"},
      {"the known address, 29 days on", {"10.0.0.7", false}, 29 * 86400, {"10.0.0.7", false}, false, "in"},
      {"the known address, 31 days on", {"10.0.0.7", false}, 31 * 86400, {"10.0.0.7", false}, false, "held"},
      {"a new address", {"10.0.0.7", false}, 60, {"10.0.0.8", false}, false, "held"},
      {"an attacker's address", {"10.0.0.7", false}, 60, {"10.6.6.1", false}, false, "held"},
      {"the known address after a failure of its own", {"10.0.0.7", false}, 60, {"10.0.0.7", false}, true, "held"},
      {"the unix socket", {"", false}, 60, {"", false}, false, "held"},
      {"an address several clients share", {"127.0.0.1", true}, 60, {"127.0.0.1", true}, false, "held"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock::FakeClock clock;
    LoginThrottle throttle({}, &clock);
    auto in = throttle.Begin("admin", c.login.address, c.login.shared, kAdminAccount);
    ASSERT_TRUE(in.Allowed());
    in.Succeeded();
    clock.Advance(seconds(c.after));
    if (c.failOnceFromThere) throttle.Begin("admin", c.from.address, c.from.shared, kAdminAccount).Failed();
    // Attackers fail the name from their addresses, again after each pause.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 5; ++i) {
        auto guess = throttle.Begin("Admin", "10.6.6." + std::to_string(i + 1), false, kAdminAccount);
        if (guess.Allowed()) guess.Failed();
      }
      clock.Advance(seconds(1));
    }
    ASSERT_FALSE(throttle.Begin("admin", "10.0.0.99", false, kAdminAccount).Allowed()) << "the name is held";
    // Returning users, whom the password gate keeps room for, are those the
    // name's pause does not hold back.
    EXPECT_EQ(throttle.Returning("ADMIN", c.from.address, c.from.shared),
              std::string(c.want) == "in" ? kAdminAccount : "");
    auto attempt = throttle.Begin("admin", c.from.address, c.from.shared, kAdminAccount);
    EXPECT_EQ(attempt.Allowed() ? "in" : "held", std::string(c.want));
    if (!attempt.Allowed()) continue;
    attempt.Succeeded();
    // Getting in from its own address does not end the name's pause for the guessers.
    EXPECT_FALSE(throttle.Begin("admin", "10.6.6.1", false, kAdminAccount).Allowed());
    EXPECT_FALSE(throttle.Begin("admin", "10.0.0.99", false, kAdminAccount).Allowed());
    // A failure from the known address ends its exemption.
    throttle.Begin("admin", c.from.address, c.from.shared, kAdminAccount).Failed();
    EXPECT_FALSE(throttle.Begin("admin", c.from.address, c.from.shared, kAdminAccount).Allowed());
  }
}

// What the throttle learnt of real users survives a flood of failed logins
// with made-up names, each from an address of its own, however small the
// table of other keys: the flood pushes out only keys like its own.
TEST(LoginThrottleTest, AFloodOfMadeUpNamesPushesOutNothingLearntOfUsers) {
  constexpr char kBob[] = "u-bob";
  struct Try {
    int after;  // seconds the clock moves first
    const char* name;
    const char* account;  // the user the name is; empty: none
    std::string address;
    bool right;
    const char* want;  // "in", "wrong" or "held"
  };
  // Wrong passwords for the name from 10.6.6.1 on, each from another address.
  const auto guesses = [](const char* name, const char* account, int count = 5) {
    std::vector<Try> tries;
    for (int i = 1; i <= count; ++i) tries.push_back({0, name, account, "10.6.6." + std::to_string(i), false, "wrong"});
    return tries;
  };
  const auto then = [](std::vector<Try> first, std::vector<Try> more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };
  struct Case {
    const char* name;
    std::vector<Try> before;
    int wait;  // seconds from the last of them to the flood
    std::vector<Try> after;
  } cases[] = {
      {"the known address still gets in past guesses from elsewhere",
       {{0, "admin", kAdminAccount, "10.0.0.7", true, "in"}},
       0,
       then(guesses("Admin", kAdminAccount), {{0, "admin", kAdminAccount, "10.6.6.99", true, "held"},
                                              {0, "admin", kAdminAccount, "10.0.0.7", true, "in"}})},
      {"a name's next pause is the longer one",
       guesses("bob", kBob),
       30,                                             // the first pause is over
       {{0, "bob", kBob, "10.0.0.8", false, "wrong"},  // 60 s
        {30, "bob", kBob, "10.0.0.8", true, "held"},
        {30, "bob", kBob, "10.0.0.8", true, "in"}}},
      {"a failure of the known address itself is not forgotten",
       {{0, "admin", kAdminAccount, "10.0.0.7", true, "in"}, {0, "admin", kAdminAccount, "10.0.0.7", false, "wrong"}},
       0,
       // Its failure is the name's first of five.
       then(guesses("Admin", kAdminAccount, 4), {{0, "admin", kAdminAccount, "10.6.6.99", true, "held"},
                                                 {0, "admin", kAdminAccount, "10.0.0.7", true, "held"}})},
      {"the known address's failures for other names are not forgotten",
       {{0, "admin", kAdminAccount, "10.0.0.7", true, "in"},
        {0, "x1", "", "10.0.0.7", false, "wrong"},
        {0, "x2", "", "10.0.0.7", false, "wrong"},
        {0, "x3", "", "10.0.0.7", false, "wrong"},
        {0, "x4", "", "10.0.0.7", false, "wrong"}},
       0,
       {{0, "x5", "", "10.0.0.7", false, "wrong"}, {0, "admin", kAdminAccount, "10.0.0.7", true, "held"}}},
      {"of many addresses, the latest few are known",
       {{0, "admin", kAdminAccount, "10.0.1.1", true, "in"},
        {1, "admin", kAdminAccount, "10.0.1.2", true, "in"},
        {1, "admin", kAdminAccount, "10.0.1.3", true, "in"},
        {1, "admin", kAdminAccount, "10.0.1.4", true, "in"},
        {1, "admin", kAdminAccount, "10.0.1.5", true, "in"}},
       0,
       then(guesses("admin", kAdminAccount), {{0, "admin", kAdminAccount, "10.0.1.1", true, "held"},
                                              {0, "admin", kAdminAccount, "10.0.1.2", true, "in"},
                                              {0, "admin", kAdminAccount, "10.0.1.5", true, "in"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock::FakeClock clock;
    LoginThrottle throttle({.maxKeys = 20}, &clock);
    const auto attempt = [&](const Try& t) {
      clock.Advance(seconds(t.after));
      auto a = throttle.Begin(t.name, t.address, false, t.account);
      if (!a.Allowed()) return std::string("held");
      if (t.right) {
        a.Succeeded();
        return std::string("in");
      }
      a.Failed();
      return std::string("wrong");
    };
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      const Try& t = c.before[i];
      ASSERT_EQ(attempt(t), t.want) << "before, step " << i << ": " << t.name << " from " << t.address;
    }
    clock.Advance(seconds(c.wait));
    for (int i = 0; i < 2000; ++i) {
      const std::string address = "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      auto a = throttle.Begin("made-up-" + std::to_string(i), address);
      ASSERT_TRUE(a.Allowed()) << i;
      a.Failed();
    }
    EXPECT_LE(throttle.KeyCount(), 20u);
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      const Try& t = c.after[i];
      EXPECT_EQ(attempt(t), t.want) << "after, step " << i << ": " << t.name << " from " << t.address;
    }
  }
}

// A deleted account's part goes; the addresses it knew are counted as any
// other again, their own failures kept.
TEST(LoginThrottleTest, ADeletedAccountsPartGoes) {
  clock::FakeClock clock;
  LoginThrottle throttle({}, &clock);
  throttle.Begin("admin", "10.0.0.7", false, kAdminAccount).Succeeded();
  for (int i = 0; i < 4; ++i) throttle.Begin("x" + std::to_string(i), "10.0.0.7").Failed();
  const std::size_t keys = throttle.KeyCount();  // the made-up names
  throttle.ForgetAccount(kAdminAccount);
  EXPECT_EQ(throttle.KeyCount(), keys + 1) << "the address's key is back among the others";
  throttle.Begin("x9", "10.0.0.7").Failed();
  EXPECT_FALSE(throttle.Begin("someone", "10.0.0.7").Allowed());
  // A new account of the same name knows none of the old one's addresses.
  for (int i = 0; i < 5; ++i) throttle.Begin("admin", "10.6.6." + std::to_string(i), false, "u-admin-2").Failed();
  EXPECT_FALSE(throttle.Begin("admin", "10.0.0.8", false, "u-admin-2").Allowed());
}

// Only a name an account logged in with is returning, from an address that
// account logged in from: a made-up name or another user's is not, at that
// address either; a renamed account's old name stops being one, and its new
// name becomes one with its first login; a deleted account's goes, and a
// throttle that starts afresh knows none.
TEST(LoginThrottleTest, OnlyANameThatLoggedInFromTheAddressIsReturning) {
  clock::FakeClock clock;
  std::optional<LoginThrottle> throttle(std::in_place, LoginThrottle::Limits{}, &clock);
  throttle->Begin("Admin", "10.0.0.7", false, kAdminAccount).Succeeded();
  throttle->Begin("bob", "10.0.0.8", false, "u-bob").Succeeded();
  throttle->Begin("carol", "10.0.0.9", false, "u-carol").Failed();
  const struct {
    const char* name;
    const char* address;
    const char* want;
  } cases[] = {
      {"admin", "10.0.0.7", kAdminAccount},
      {"ADMIN", "10.0.0.7", kAdminAccount},
      {"admin", "10.0.0.8", ""},
      {"bob", "10.0.0.7", ""},
      {"bob", "10.0.0.8", "u-bob"},
      {"nobody", "10.0.0.7", ""},
      {"admin ", "10.0.0.7", ""},
      {"carol", "10.0.0.9", ""},
      {"", "10.0.0.7", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(throttle->Returning(c.name, c.address), c.want) << c.name << " " << c.address;
  EXPECT_EQ(throttle->Returning(std::string(300, 'a'), "10.0.0.7"), "");

  throttle->Renamed(kAdminAccount);
  EXPECT_EQ(throttle->Returning("admin", "10.0.0.7"), "") << "the old name";
  throttle->Begin("root", "10.0.0.7", false, kAdminAccount).Succeeded();
  EXPECT_EQ(throttle->Returning("root", "10.0.0.7"), kAdminAccount);
  // Another account that logs in with the name has it now.
  throttle->Begin("root", "10.0.0.8", false, "u-root").Succeeded();
  EXPECT_EQ(throttle->Returning("root", "10.0.0.7"), "");
  EXPECT_EQ(throttle->Returning("root", "10.0.0.8"), "u-root");

  throttle->ForgetAccount("u-bob");
  EXPECT_EQ(throttle->Returning("bob", "10.0.0.8"), "");
  throttle.emplace(LoginThrottle::Limits{}, &clock);
  EXPECT_EQ(throttle->Returning("root", "10.0.0.8"), "") << "known addresses live in memory";
}

// Parallel logins of one user with the right password all get in: those
// over the count only because of the others wait for them instead of being
// refused. Wrong passwords among them still count.
TEST(LoginThrottleConcurrencyTest, ParallelLoginsWithTheRightPasswordAllGetIn) {
  struct Case {
    int logins;
    int wrong;  // of them
    bool oneAddress;
  } cases[] = {{6, 0, false}, {6, 1, true}, {10, 0, true}, {10, 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.logins << " logins, " << c.wrong << " wrong");
    LoginThrottle throttle({.inFlightWait = std::chrono::seconds(60)});
    std::atomic<int> begun = 0;
    std::promise<void> go;
    std::shared_future<void> all = go.get_future().share();
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < c.logins; ++i) {
      results.push_back(std::async(std::launch::async, [&, i] {
        ++begun;
        all.wait();
        auto a = throttle.Begin("bob", c.oneAddress ? "10.0.0.1" : "10.0.0." + std::to_string(i + 1));
        if (!a.Allowed()) return std::string("held");
        // Being checked while the others begin.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (i < c.wrong) {
          a.Failed();
          return std::string("wrong");
        }
        a.Succeeded();
        return std::string("in");
      }));
    }
    while (begun < c.logins) std::this_thread::yield();
    go.set_value();
    int in = 0, wrong = 0;
    for (auto& r : results) {
      const std::string got = r.get();
      in += got == "in";
      wrong += got == "wrong";
    }
    EXPECT_EQ(in, c.logins - c.wrong);
    EXPECT_EQ(wrong, c.wrong);
  }
}

// A burst of guesses at once still cannot pass the count: the sixth waits
// for the five being checked, and their failures hold it back.
TEST(LoginThrottleConcurrencyTest, AnAttemptWaitingForOthersIsRefusedWhenTheyFail) {
  clock::FakeClock clock;
  LoginThrottle throttle({.inFlightWait = std::chrono::seconds(60)}, &clock);
  std::vector<LoginThrottle::Attempt> checking;
  for (int i = 0; i < 5; ++i) checking.push_back(throttle.Begin("bob", "10.0.0." + std::to_string(i)));
  auto sixth = std::async(std::launch::async, [&] { return throttle.Begin("bob", "10.0.0.9").Allowed(); });
  EXPECT_EQ(sixth.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "it waits";
  for (auto& a : checking) a.Failed();
  EXPECT_FALSE(sixth.get());
}

// Names longer than any user's are refused before they are counted, and
// the table stays inside its bytes whatever the keys.
TEST(LoginThrottleTest, LongNamesAreRefusedAndTheTableKeepsItsBytes) {
  clock::FakeClock clock;
  LoginThrottle throttle({.maxBytes = 64 * 1024}, &clock);
  const std::string huge(1 << 20, 'x');
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(throttle.Begin(huge + std::to_string(i), "10.0.0.1").Allowed());
  EXPECT_FALSE(throttle.Begin("bob", huge).Allowed());
  EXPECT_EQ(throttle.KeyCount(), 0u);
  EXPECT_TRUE(throttle.Begin(std::string(256, 'n'), "10.0.0.1").Allowed());
  for (int i = 0; i < 5; ++i) throttle.Begin("bob", "").Failed();
  for (int i = 0; i < 5000; ++i) {
    const std::string name = std::to_string(i) + std::string(250, 'n');
    throttle.Begin(name, "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250)).Failed();
    ASSERT_LE(throttle.Bytes(), 64u * 1024) << i;
  }
  EXPECT_GT(throttle.KeyCount(), 20u);
  EXPECT_FALSE(throttle.Begin("bob", "10.0.0.1").Allowed()) << "a pause is kept";
}

TEST(LoginThrottleTest, KeepsAtMostItsKeysWithoutForgettingAPause) {
  clock::FakeClock clock;
  LoginThrottle throttle({.maxKeys = 20}, &clock);
  for (int i = 0; i < 5; ++i) throttle.Begin("bob", "").Failed();
  // A spray of names, each failing once, from addresses of their own.
  for (int i = 0; i < 1000; ++i) {
    throttle.Begin("name" + std::to_string(i), "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250))
        .Failed();
  }
  EXPECT_LE(throttle.KeyCount(), 20u);
  EXPECT_FALSE(throttle.Begin("bob", "10.0.0.1").Allowed());
  clock.Advance(seconds(30));
  EXPECT_TRUE(throttle.Begin("bob", "10.0.0.1").Allowed());
}

}  // namespace
}  // namespace zelk::handler
