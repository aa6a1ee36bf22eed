#include "internal/handler/password_gate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelk::handler {
namespace {

using namespace std::chrono_literals;

// Long enough for any machine; a wait past it is a fault, not a slow run.
constexpr auto kGenerous = 60s;

// A gate whose handed-on logins run when the test says so, recording what
// each attempt was given. However the test ends (an assertion may return
// early), the end runs what is left, gives every place back and ends the
// gate within a bound, failing with a message rather than hanging.
class Attempts {
 public:
  explicit Attempts(PasswordGate::Limits limits)
      : gate_(std::make_unique<PasswordGate>(limits, PasswordGate::Hooks{}, Executor(s_))) {}
  ~Attempts() {
    BeginEnd();
    (void)AwaitEnd();
  }
  Attempts(const Attempts&) = delete;
  Attempts& operator=(const Attempts&) = delete;

  PasswordGate& Gate() { return *gate_; }
  PasswordGate::Admit For(const std::string& name) {
    return [s = s_, name](PasswordGate::Pass pass) {
      std::unique_lock lock(s->mu);
      s->order.push_back(name + (pass ? " checks" : " refused"));
      s->changed.notify_all();
      if (pass && !s->ending) {
        s->passes[name] = std::move(pass);
        return;
      }
      lock.unlock();  // a place given back may be handed on at once
      pass.Release();
    };
  }
  // Runs the next login handed on, waiting for one; false when none comes.
  [[nodiscard]] bool RunNext() {
    std::function<void()> job;
    {
      std::unique_lock lock(s_->mu);
      if (!s_->changed.wait_for(lock, kGenerous, [&] { return !s_->jobs.empty(); })) {
        ADD_FAILURE() << "no login was handed on";
        return false;
      }
      job = std::move(s_->jobs.front());
      s_->jobs.pop_front();
    }
    job();
    return true;
  }
  // Runs the logins handed on so far, without waiting for more.
  void RunQueued() {
    while (Queued() > 0) (void)RunNext();
  }
  std::size_t Queued() {
    std::lock_guard lock(s_->mu);
    return s_->jobs.size();
  }
  [[nodiscard]] bool WaitFor(std::size_t outcomes) {
    std::unique_lock lock(s_->mu);
    if (s_->changed.wait_for(lock, kGenerous, [&] { return s_->order.size() >= outcomes; })) return true;
    ADD_FAILURE() << "only " << s_->order.size() << " of " << outcomes << " attempts were given a place or refused";
    return false;
  }
  // The place an attempt was given later, given back.
  void Done(const std::string& name) {
    PasswordGate::Pass pass;  // given back once the lock is left: it may hand the place on
    std::lock_guard lock(s_->mu);
    auto it = s_->passes.find(name);
    if (it == s_->passes.end()) {
      ADD_FAILURE() << name << " was given no place";
      return;
    }
    pass = std::move(it->second);
    s_->passes.erase(it);
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(s_->mu);
    return s_->order;
  }

  // Ends the gate on a thread of its own; from now on a login handed on
  // runs at once and a place given is given back at once.
  void BeginEnd() {
    if (!gate_) return;
    std::deque<std::function<void()>> jobs;
    std::map<std::string, PasswordGate::Pass> passes;
    {
      std::lock_guard lock(s_->mu);
      s_->ending = true;
      jobs.swap(s_->jobs);
      passes.swap(s_->passes);
    }
    for (auto& job : jobs) job();
    passes.clear();
    end_ = std::thread([s = s_, gate = gate_.release()] {
      delete gate;
      std::lock_guard lock(s->mu);
      s->ended = true;
      s->changed.notify_all();
    });
  }
  // Whether the gate ended within the bound. When it did not, a failure;
  // the gate is then left to its thread, never freed under it.
  [[nodiscard]] bool AwaitEnd() {
    if (!end_.joinable()) return true;
    bool ended = false;
    {
      std::unique_lock lock(s_->mu);
      ended = s_->changed.wait_for(lock, kGenerous, [&] { return s_->ended; });
    }
    if (!ended) {
      ADD_FAILURE() << "the gate did not end: a place or a login handed on never came back";
      end_.detach();
      return false;
    }
    end_.join();
    return true;
  }

 private:
  // Shared with the gate's executor and the attempts' callbacks, which a
  // gate that never ends keeps.
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    // Guarded by mu:
    std::deque<std::function<void()>> jobs;
    std::vector<std::string> order;
    std::map<std::string, PasswordGate::Pass> passes;
    bool ending = false;  // jobs run where they are handed on
    bool ended = false;
  };

  static PasswordGate::Executor Executor(std::shared_ptr<State> s) {
    return [s = std::move(s)](std::function<void()> job) {
      std::lock_guard lock(s->mu);
      if (s->ending) return false;
      s->jobs.push_back(std::move(job));
      s->changed.notify_all();
      return true;
    };
  }

  const std::shared_ptr<State> s_ = std::make_shared<State>();
  std::unique_ptr<PasswordGate> gate_;
  std::thread end_;
};

TEST(PasswordGateTest, AQuarterOfTheProcessorsCheckAtOnceAndAsManyWait) {
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 1}, {3, 1}, {4, 1}, {7, 1}, {8, 2}, {16, 4}};
  for (const auto& [processors, want] : cases) {
    const PasswordGate::Limits l = PasswordGate::ForProcessors(processors);
    EXPECT_EQ(l.running, want) << processors;
    EXPECT_EQ(l.waiting, want) << processors;
    EXPECT_EQ(l.wait, 1s);
    EXPECT_EQ(l.returningRunning, 1u) << processors;
    EXPECT_EQ(l.returningWaiting, 1u) << processors;
  }
}

// Two check at once and two wait: a fifth attempt finds no room; a place
// that frees goes to the attempt that waited longest, never to one that
// left, and the room to wait comes back as waiters leave or get a place.
TEST(PasswordGateConcurrencyTest, PlacesGoToTheLongestWaiterAndPastTheRoomAttemptsAreRefused) {
  Attempts attempts({.running = 2, .waiting = 2, .wait = 24h});
  PasswordGate& gate = attempts.Gate();
  PasswordGate::Entry a = gate.Enter(attempts.For("a"));
  PasswordGate::Entry b = gate.Enter(attempts.For("b"));
  PasswordGate::Entry c = gate.Enter(attempts.For("c"));
  PasswordGate::Entry d = gate.Enter(attempts.For("d"));
  PasswordGate::Entry e = gate.Enter(attempts.For("e"));
  EXPECT_TRUE(a.pass && b.pass);
  EXPECT_TRUE(!c.pass && c.ticket != 0 && !d.pass && d.ticket != 0);
  EXPECT_TRUE(!e.pass && e.ticket == 0) << "no room";

  a.pass.Release();
  ASSERT_TRUE(attempts.RunNext());
  gate.Leave(d.ticket);
  PasswordGate::Entry f = gate.Enter(attempts.For("f"));
  PasswordGate::Entry g = gate.Enter(attempts.For("g"));
  PasswordGate::Entry h = gate.Enter(attempts.For("h"));
  EXPECT_NE(f.ticket, 0u);
  EXPECT_NE(g.ticket, 0u);
  EXPECT_EQ(h.ticket, 0u) << "two wait again";
  b.pass.Release();
  ASSERT_TRUE(attempts.RunNext());
  attempts.Done("c");
  ASSERT_TRUE(attempts.RunNext());
  attempts.Done("f");
  attempts.Done("g");
  EXPECT_EQ(attempts.Queued(), 0u);
  EXPECT_EQ(attempts.Order(), (std::vector<std::string>{"c checks", "f checks", "g checks"}));
  EXPECT_TRUE(gate.Enter(attempts.For("i")).pass) << "every place came back";
}

// A wait that ends before a place frees refuses the attempt, and its room
// to wait comes back; the place that frees later goes to nobody.
TEST(PasswordGateConcurrencyTest, AWaitThatEndsRefusesTheAttempt) {
  Attempts attempts({.running = 1, .waiting = 1, .wait = 0ms});
  PasswordGate& gate = attempts.Gate();
  PasswordGate::Entry a = gate.Enter(attempts.For("a"));
  ASSERT_TRUE(a.pass);
  ASSERT_NE(gate.Enter(attempts.For("b")).ticket, 0u);
  ASSERT_TRUE(attempts.RunNext());
  EXPECT_EQ(attempts.Order(), (std::vector<std::string>{"b refused"}));
  a.pass.Release();
  EXPECT_EQ(attempts.Queued(), 0u);
  EXPECT_TRUE(gate.Enter(attempts.For("c")).pass);
}

// The gate's end refuses the attempts still waiting, returning users' too,
// at once, and waits for the places in use to come back.
TEST(PasswordGateConcurrencyTest, TheEndRefusesTheWaitersAndWaitsForThePlaces) {
  Attempts attempts({.running = 1, .waiting = 1, .wait = 24h});
  PasswordGate& gate = attempts.Gate();
  PasswordGate::Entry a = gate.Enter(attempts.For("a"));
  PasswordGate::Entry r = gate.Enter(attempts.For("r"), "account-r");
  ASSERT_TRUE(a.pass && r.pass);
  ASSERT_NE(gate.Enter(attempts.For("b")).ticket, 0u);
  ASSERT_NE(gate.Enter(attempts.For("s"), "account-s").ticket, 0u);
  attempts.BeginEnd();
  // The places are given back whatever came of the wait, so that the end
  // finishes.
  const bool refused = attempts.WaitFor(2);
  a.pass.Release();
  r.pass.Release();
  ASSERT_TRUE(attempts.AwaitEnd());
  ASSERT_TRUE(refused);
  EXPECT_EQ(attempts.Order(), (std::vector<std::string>{"b refused", "s refused"}));
  EXPECT_EQ(attempts.Queued(), 0u);
}

// With every shared place and room to wait taken, a returning user still
// finds a place of their own, and a second one a room to wait; made-up
// names and an account's second attempt meanwhile find no room, and an
// account's place or room comes back as its attempt leaves, ends its wait or
// is checked. Places of either kind go to waiters of the same kind.
TEST(PasswordGateConcurrencyTest, ReturningUsersHaveAPlaceAndARoomOfTheirOwn) {
  Attempts attempts({.running = 1, .waiting = 1, .wait = 24h, .returningRunning = 1, .returningWaiting = 1});
  PasswordGate& gate = attempts.Gate();
  PasswordGate::Entry flood = gate.Enter(attempts.For("flood"));
  ASSERT_TRUE(flood.pass);
  ASSERT_NE(gate.Enter(attempts.For("flood waits")).ticket, 0u);
  const PasswordGate::Entry madeUp = gate.Enter(attempts.For("made-up"));
  EXPECT_TRUE(!madeUp.pass && madeUp.ticket == 0) << "the shared room is full";

  PasswordGate::Entry alice = gate.Enter(attempts.For("alice"), "account-a");
  ASSERT_TRUE(alice.pass) << "a place of its own";
  const PasswordGate::Entry aliceAgain = gate.Enter(attempts.For("alice again"), "account-a");
  EXPECT_TRUE(!aliceAgain.pass && aliceAgain.ticket == 0) << "one attempt of an account there at a time";
  const PasswordGate::Entry bob = gate.Enter(attempts.For("bob"), "account-b");
  EXPECT_TRUE(!bob.pass && bob.ticket != 0) << "a room to wait of its own";
  const PasswordGate::Entry carol = gate.Enter(attempts.For("carol"), "account-c");
  EXPECT_TRUE(!carol.pass && carol.ticket == 0) << "past the returning users' room, the shared one is full";

  alice.pass.Release();
  ASSERT_TRUE(attempts.RunNext());
  const PasswordGate::Entry alice3 = gate.Enter(attempts.For("alice 3"), "account-a");
  EXPECT_NE(alice3.ticket, 0u) << "alice's checked attempt left the returning users' room";
  const PasswordGate::Entry bob2 = gate.Enter(attempts.For("bob 2"), "account-b");
  EXPECT_TRUE(!bob2.pass && bob2.ticket == 0) << "bob's first attempt holds its place";
  gate.Leave(alice3.ticket);
  const PasswordGate::Entry carol2 = gate.Enter(attempts.For("carol 2"), "account-c");
  EXPECT_NE(carol2.ticket, 0u) << "the room alice's attempt left";

  flood.pass.Release();
  ASSERT_TRUE(attempts.RunNext());
  attempts.Done("flood waits");
  attempts.Done("bob");
  ASSERT_TRUE(attempts.RunNext());
  attempts.Done("carol 2");
  EXPECT_EQ(attempts.Queued(), 0u);
  EXPECT_EQ(attempts.Order(), (std::vector<std::string>{"bob checks", "flood waits checks", "carol 2 checks"}));

  // Shared places first while they are free: the account's own place stays
  // for when they are not.
  PasswordGate::Entry shared = gate.Enter(attempts.For("dave"), "account-d");
  PasswordGate::Entry own = gate.Enter(attempts.For("dave again"), "account-d");
  EXPECT_TRUE(shared.pass && own.pass);
  const PasswordGate::Entry dave3 = gate.Enter(attempts.For("dave 3"), "account-d");
  EXPECT_TRUE(!dave3.pass && dave3.ticket != 0) << "its third waits in the shared room";
  gate.Leave(dave3.ticket);
}

// A returning user's wait ends as others' do, and gives the account's
// room back.
TEST(PasswordGateConcurrencyTest, AReturningUsersWaitEndsAndGivesItsRoomBack) {
  Attempts attempts({.running = 1, .waiting = 1, .wait = 0ms});
  PasswordGate& gate = attempts.Gate();
  PasswordGate::Entry flood = gate.Enter(attempts.For("flood"));
  PasswordGate::Entry alice = gate.Enter(attempts.For("alice"), "account-a");
  ASSERT_TRUE(flood.pass && alice.pass);
  ASSERT_NE(gate.Enter(attempts.For("bob"), "account-b").ticket, 0u);
  ASSERT_TRUE(attempts.RunNext());
  EXPECT_EQ(attempts.Order(), (std::vector<std::string>{"bob refused"}));
  EXPECT_NE(gate.Enter(attempts.For("bob again"), "account-b").ticket, 0u);
  ASSERT_TRUE(attempts.RunNext());
  alice.pass.Release();
  EXPECT_EQ(attempts.Queued(), 0u);
  EXPECT_TRUE(gate.Enter(attempts.For("bob 3"), "account-b").pass) << "alice's place came back";
}

}  // namespace
}  // namespace zelk::handler
