#include "internal/handler/login_throttle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelk::handler {
namespace {

using std::chrono::seconds;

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
  LoginThrottle throttle({}, &clock);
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
