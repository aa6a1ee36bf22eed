#include "internal/handler/password_gate.h"

#include <fmt/format.h>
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

#include "infra/workerpool/pool.h"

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
    EXPECT_EQ(l.returningRunning, want) << processors;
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
// finds a place of their own, and every other returning account a place of
// its own to wait in; made-up names and an account's second attempt
// meanwhile find no room. An account that tries again as its check ends
// waits behind the accounts that came before it; a place comes back as its
// attempt leaves or is checked. A shared place that frees goes to the
// shared room first, then to the returning users'.
TEST(PasswordGateConcurrencyTest, ReturningUsersHaveAPlaceAndARoomOfTheirOwn) {
  Attempts attempts({.running = 1, .waiting = 1, .wait = 24h, .returningRunning = 1});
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
  ASSERT_TRUE(!bob.pass && bob.ticket != 0) << "a place of its own to wait in";
  const PasswordGate::Entry carol = gate.Enter(attempts.For("carol"), "account-c");
  ASSERT_TRUE(!carol.pass && carol.ticket != 0) << "a place of its own to wait in";
  const PasswordGate::Entry bobAgain = gate.Enter(attempts.For("bob again"), "account-b");
  EXPECT_TRUE(!bobAgain.pass && bobAgain.ticket == 0) << "bob's first attempt holds its place";

  alice.pass.Release();
  EXPECT_NE(gate.Enter(attempts.For("alice 2"), "account-a").ticket, 0u) << "alice's checked attempt left";
  ASSERT_TRUE(attempts.RunNext());
  gate.Leave(carol.ticket);
  EXPECT_NE(gate.Enter(attempts.For("carol 2"), "account-c").ticket, 0u) << "the place carol's attempt left";
  attempts.Done("bob");
  EXPECT_NE(gate.Enter(attempts.For("bob 2"), "account-b").ticket, 0u);
  ASSERT_TRUE(attempts.RunNext());
  flood.pass.Release();
  ASSERT_TRUE(attempts.RunNext());
  attempts.Done("flood waits");
  ASSERT_TRUE(attempts.RunNext());
  attempts.Done("alice 2");
  ASSERT_TRUE(attempts.RunNext());
  attempts.Done("carol 2");
  attempts.Done("bob 2");
  EXPECT_EQ(attempts.Queued(), 0u);
  EXPECT_EQ(attempts.Order(), (std::vector<std::string>{"bob checks", "alice 2 checks", "flood waits checks",
                                                        "carol 2 checks", "bob 2 checks"}));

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

// Logins by password on threads, as the login routes run them: an attempt
// given a place at once checks on its own thread, one that waited on a
// worker of the gate's; each check holds its place until the test lets it
// go. Every wait is bounded.
class Checks {
 public:
  struct Name {
    int entered = 0;  // attempts that took a place or began to wait
    int began = 0;    // checks begun
    int ended = 0;    // attempts answered
    int in = 0;       // attempts answered after a check
    bool checking = false;
    int letGo = 0;  // checks let go that have not ended yet
  };
  // What the test sees of the names, under the lock.
  class Seen {
   public:
    explicit Seen(const std::map<std::string, Name>& names) : names_(names) {}
    const Name& operator[](const std::string& name) const {
      static const Name none;
      auto it = names_.find(name);
      return it == names_.end() ? none : it->second;
    }

   private:
    const std::map<std::string, Name>& names_;
  };

  // One login of `name`, a returning user's of `account` when not empty:
  // true when it was checked.
  bool Login(PasswordGate& gate, const std::string& name, const std::string& account) {
    auto outcome = std::make_shared<Outcome>();
    PasswordGate::Entry entry =
        gate.Enter([this, name, outcome](PasswordGate::Pass pass) { Check(name, std::move(pass), *outcome); }, account);
    if (entry.pass || entry.ticket != 0) Note([&] { ++names_[name].entered; });
    if (entry.pass) Check(name, std::move(entry.pass), *outcome);
    std::unique_lock lock(mu_);
    if (entry.ticket != 0 && !changed_.wait_for(lock, kGenerous, [&] { return outcome->done; })) {
      ADD_FAILURE() << "the attempt of " << name << " was neither checked nor refused";
    }
    Name& n = names_[name];
    ++n.ended;
    n.in += outcome->checked ? 1 : 0;
    changed_.notify_all();
    return outcome->checked;
  }
  // Logs in as `name` again as each login is answered, until it is
  // refused or the test ends.
  void BackToBack(PasswordGate& gate, const std::string& name, const std::string& account) {
    while (!Ending() && Login(gate, name, account)) {
    }
  }

  // Waits until `what` holds; false, with a failure, when it does not.
  [[nodiscard]] bool Await(const std::string& what, const std::function<bool(const Seen&)>& holds) {
    std::unique_lock lock(mu_);
    if (changed_.wait_for(lock, kGenerous, [&] { return holds(Seen(names_)); })) return true;
    ADD_FAILURE() << "never: " << what;
    return false;
  }
  // The check `name` runs now ends.
  void LetGo(const std::string& name) {
    Note([&] { ++names_[name].letGo; });
  }
  Name Of(const std::string& name) {
    std::lock_guard lock(mu_);
    return Seen(names_)[name];
  }
  // The names in the order their checks began.
  std::vector<std::string> Began() {
    std::lock_guard lock(mu_);
    return began_;
  }
  std::size_t MostAtOnce() {
    std::lock_guard lock(mu_);
    return most_;
  }
  // Every check, now and later, ends at once; logins back to back stop.
  void End() {
    Note([&] { ending_ = true; });
  }

 private:
  struct Outcome {
    bool done = false;
    bool checked = false;
  };

  void Note(const std::function<void()>& change) {
    std::lock_guard lock(mu_);
    change();
    changed_.notify_all();
  }
  bool Ending() {
    std::lock_guard lock(mu_);
    return ending_;
  }
  void Check(const std::string& name, PasswordGate::Pass pass, Outcome& outcome) {
    if (pass) {
      std::unique_lock lock(mu_);
      Name& n = names_[name];
      ++n.began;
      n.checking = true;
      began_.push_back(name);
      most_ = std::max(most_, ++atOnce_);
      changed_.notify_all();
      if (!changed_.wait_for(lock, kGenerous, [&] { return ending_ || n.letGo > 0; })) {
        ADD_FAILURE() << "the check of " << name << " was never let go";
      }
      n.letGo = std::max(0, n.letGo - 1);
      n.checking = false;
      --atOnce_;
    }
    // Given back before the answer, as a login gives it back.
    const bool checked = static_cast<bool>(pass);
    pass.Release();
    Note([&] {
      outcome.done = true;
      outcome.checked = checked;
    });
  }

  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_:
  std::map<std::string, Name> names_;
  std::vector<std::string> began_;
  std::size_t atOnce_ = 0;
  std::size_t most_ = 0;
  bool ending_ = false;
};

// The client threads of a test, joined, every check let go first, however
// the test ends.
class Clients {
 public:
  explicit Clients(Checks& checks) : checks_(checks) {}
  ~Clients() {
    checks_.End();
    for (auto& t : threads_) t.join();
  }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;
  void Start(std::function<void()> client) { threads_.emplace_back(std::move(client)); }

 private:
  Checks& checks_;
  std::vector<std::thread> threads_;
};

// Made-up names hold every shared place and fill the shared room; two other
// returning accounts log in back to back, each trying again as its check
// ends. A returning user's attempt meanwhile waits behind at most one check
// of each of them, never behind their repeated attempts, and gets in; no
// more checks run at once than the shared and the returning users' places.
// With a quarter of 4 and of 8 processors: one and two places of each kind.
TEST(PasswordGateConcurrencyTest, AReturningUserGetsInWhileTwoOtherAccountsLogInBackToBack) {
  for (const std::size_t processors : {4u, 8u}) {
    SCOPED_TRACE(processors);
    PasswordGate::Limits limits = PasswordGate::ForProcessors(processors);
    limits.wait = 24h;  // the order decides here, not the clock
    const std::size_t places = limits.returningRunning;
    Checks checks;
    workerpool::Pool workers({.name = "logins"});
    PasswordGate gate(limits, {}, [&workers](std::function<void()> job) { return workers.Submit(std::move(job)); });
    Clients clients(checks);
    // Starts a login and waits until it holds a place or waits for one.
    const auto enters = [&](const std::string& name, std::function<void()> login) {
      clients.Start(std::move(login));
      return checks.Await(name + " takes a place or waits or is answered", [&](const Checks::Seen& s) {
        return s[name].entered + s[name].ended > 0;
      }) && checks.Of(name).ended == 0;
    };

    for (std::size_t i = 0; i < limits.running + limits.waiting; ++i) {
      const std::string name = fmt::format("nobody-{}", i);
      ASSERT_TRUE(enters(name, [&, name] { (void)checks.Login(gate, name, {}); })) << name << " found no room";
      if (i < limits.running) {
        ASSERT_TRUE(checks.Await(name + " holds a place", [&](const Checks::Seen& s) { return s[name].checking; }));
      }
    }
    const std::string others[] = {"alice", "bob"};
    for (const std::string& name : others) {
      ASSERT_TRUE(enters(name, [&, name] { checks.BackToBack(gate, name, "account-" + name); }))
          << name << " found no room";
    }
    const std::size_t before = checks.Began().size();
    ASSERT_TRUE(enters("carol", [&] { (void)checks.Login(gate, "carol", "account-carol"); }))
        << "the returning user found no room";
    const auto returningChecks = [&](const Checks::Seen& s) {
      return static_cast<std::size_t>(s["alice"].checking + s["bob"].checking + s["carol"].checking);
    };
    // The others' checks end in turn, and each account tries again at once.
    for (int round = 0; round < 4; ++round) {
      bool carolChecks = false;
      std::string next;
      int entered = 0;
      ASSERT_TRUE(checks.Await("a returning user's check runs", [&](const Checks::Seen& s) {
        carolChecks = s["carol"].checking;
        next = s["alice"].checking ? "alice" : s["bob"].checking ? "bob" : "";
        entered = next.empty() ? 0 : s[next].entered;
        return carolChecks || !next.empty();
      }));
      if (carolChecks) break;
      checks.LetGo(next);
      ASSERT_TRUE(checks.Await(next + " tries again and its place goes on", [&](const Checks::Seen& s) {
        return s[next].entered > entered && returningChecks(s) == places;
      }));
    }
    checks.LetGo("carol");
    ASSERT_TRUE(checks.Await("carol is answered", [](const Checks::Seen& s) { return s["carol"].ended == 1; }));
    EXPECT_EQ(checks.Of("carol").in, 1) << "the returning user was refused";

    std::map<std::string, int> ahead;
    const std::vector<std::string> began = checks.Began();
    for (std::size_t i = before; i < began.size() && began[i] != "carol"; ++i) ++ahead[began[i]];
    for (const std::string& name : others) EXPECT_LE(ahead[name], 1) << name << "'s checks began while carol waited";
    EXPECT_EQ(checks.MostAtOnce(), limits.running + limits.returningRunning);
  }
}

}  // namespace
}  // namespace zelk::handler
