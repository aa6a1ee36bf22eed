#include "internal/handler/password_gate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelk::handler {
namespace {

using namespace std::chrono_literals;

// Runs the logins the gate hands on when the test says so; records what
// each attempt was given.
class Attempts {
 public:
  PasswordGate::Executor Executor() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      changed_.notify_all();
      return true;
    };
  }
  PasswordGate::Admit For(const std::string& name) {
    return [this, name](PasswordGate::Pass pass) {
      std::lock_guard lock(mu_);
      order_.push_back(name + (pass ? " checks" : " refused"));
      if (pass) passes_[name] = std::move(pass);
      changed_.notify_all();
    };
  }
  // Runs the next login handed on, waiting for one.
  void RunNext() {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
  std::size_t Queued() {
    std::lock_guard lock(mu_);
    return jobs_.size();
  }
  void WaitFor(std::size_t outcomes) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return order_.size() >= outcomes; });
  }
  // The place an attempt was given later, given back.
  void Done(const std::string& name) {
    PasswordGate::Pass pass;
    {
      std::lock_guard lock(mu_);
      pass = std::move(passes_.at(name));
    }
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_:
  std::deque<std::function<void()>> jobs_;
  std::vector<std::string> order_;
  std::map<std::string, PasswordGate::Pass> passes_;
};

TEST(PasswordGateTest, AQuarterOfTheProcessorsCheckAtOnceAndAsManyWait) {
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 1}, {3, 1}, {4, 1}, {7, 1}, {8, 2}, {16, 4}};
  for (const auto& [processors, want] : cases) {
    const PasswordGate::Limits l = PasswordGate::ForProcessors(processors);
    EXPECT_EQ(l.running, want) << processors;
    EXPECT_EQ(l.waiting, want) << processors;
    EXPECT_EQ(l.wait, 1s);
  }
}

// Two check at once and two wait: a fifth attempt finds no room; a place
// that frees goes to the attempt that waited longest, never to one that
// left, and the room to wait comes back as waiters leave or get a place.
TEST(PasswordGateConcurrencyTest, PlacesGoToTheLongestWaiterAndPastTheRoomAttemptsAreRefused) {
  Attempts attempts;
  PasswordGate gate({.running = 2, .waiting = 2, .wait = 24h}, {}, attempts.Executor());
  PasswordGate::Entry a = gate.Enter(attempts.For("a"));
  PasswordGate::Entry b = gate.Enter(attempts.For("b"));
  PasswordGate::Entry c = gate.Enter(attempts.For("c"));
  PasswordGate::Entry d = gate.Enter(attempts.For("d"));
  PasswordGate::Entry e = gate.Enter(attempts.For("e"));
  EXPECT_TRUE(a.pass && b.pass);
  EXPECT_TRUE(!c.pass && c.ticket != 0 && !d.pass && d.ticket != 0);
  EXPECT_TRUE(!e.pass && e.ticket == 0) << "no room";

  a.pass.Release();
  attempts.RunNext();
  gate.Leave(d.ticket);
  PasswordGate::Entry f = gate.Enter(attempts.For("f"));
  PasswordGate::Entry g = gate.Enter(attempts.For("g"));
  PasswordGate::Entry h = gate.Enter(attempts.For("h"));
  EXPECT_NE(f.ticket, 0u);
  EXPECT_NE(g.ticket, 0u);
  EXPECT_EQ(h.ticket, 0u) << "two wait again";
  b.pass.Release();
  attempts.RunNext();
  attempts.Done("c");
  attempts.RunNext();
  attempts.Done("f");
  attempts.Done("g");
  EXPECT_EQ(attempts.Queued(), 0u);
  EXPECT_EQ(attempts.Order(), (std::vector<std::string>{"c checks", "f checks", "g checks"}));
  EXPECT_TRUE(gate.Enter(attempts.For("i")).pass) << "every place came back";
}

// A wait that ends before a place frees refuses the attempt, and its room
// to wait comes back; the place that frees later goes to nobody.
TEST(PasswordGateConcurrencyTest, AWaitThatEndsRefusesTheAttempt) {
  Attempts attempts;
  PasswordGate gate({.running = 1, .waiting = 1, .wait = 0ms}, {}, attempts.Executor());
  PasswordGate::Entry a = gate.Enter(attempts.For("a"));
  ASSERT_TRUE(a.pass);
  ASSERT_NE(gate.Enter(attempts.For("b")).ticket, 0u);
  attempts.RunNext();
  EXPECT_EQ(attempts.Order(), (std::vector<std::string>{"b refused"}));
  a.pass.Release();
  EXPECT_EQ(attempts.Queued(), 0u);
  EXPECT_TRUE(gate.Enter(attempts.For("c")).pass);
}

// The gate's end refuses the attempts still waiting, at once, and waits
// for the places in use to come back.
TEST(PasswordGateConcurrencyTest, TheEndRefusesTheWaitersAndWaitsForThePlaces) {
  Attempts attempts;
  std::optional<PasswordGate> gate(std::in_place, PasswordGate::Limits{.running = 1, .waiting = 1, .wait = 24h},
                                   PasswordGate::Hooks{}, attempts.Executor());
  PasswordGate::Entry a = gate->Enter(attempts.For("a"));
  ASSERT_NE(gate->Enter(attempts.For("b")).ticket, 0u);
  std::thread end([&] { gate.reset(); });
  attempts.WaitFor(1);
  EXPECT_EQ(attempts.Order(), (std::vector<std::string>{"b refused"}));
  a.pass.Release();
  end.join();
  EXPECT_EQ(attempts.Queued(), 0u);
}

}  // namespace
}  // namespace zelk::handler
