// Bounds the password checks of the logins. A check costs tens of
// milliseconds of a processor by design, so a flood of logins (made-up names
// cost a check too) must not take the processors or the request threads
// from every other request.
//
// At most `running` checks hold a place at once. At most `waiting` more
// attempts wait for one, each at most `wait`, holding no thread: a place
// that frees goes to the attempt that has waited longest, and its login then
// runs on the executor. An attempt that finds neither a place nor room to
// wait, or whose wait ends first, gets no place: the login refuses it
// unchecked, as the login throttle refuses an attempt, and counts it as
// neither a failure nor a success. So during a flood a right password can
// get the wrong password's answer.
//
// Returning users (LoginThrottle::Returning: a name from an address it
// logged in from) have `returningRunning` places of their own beyond the
// shared ones, so that a flood of other names never finds them the gate
// full, and each returning account has a place of its own to wait in: an
// account holds one attempt there at a time (waiting or checking), its
// others share the rest as attempts that are not a returning user's do.
// Places of either kind that free go to the returning waiters in arrival
// order (a shared place only when no shared waiter waits), so a returning
// attempt waits behind at most one check of each other account returning
// at that moment, never behind an account's repeated attempts. A returning
// attempt takes a shared place when one is free, else one of its own.
//
// Bounds: at most `running + returningRunning` checks at once (twice the
// shared number with ForProcessors); at most `waiting` attempts wait in the
// shared room and one per returning account in theirs (the accounts that
// logged in, so at most the users there are), each at most `wait`.
//
// AnswerGated puts a login route behind the gate: its answer is written at
// once when the attempt has a place or none, and deferred while it waits.
//
// Thread-safe. The destructor refuses the attempts still waiting and waits
// for every place and every login handed on to come back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "infra/httpserver/context.h"

namespace zelk::handler {

class PasswordGate {
 public:
  struct Limits {
    std::size_t running = 1;
    std::size_t waiting = 1;
    std::chrono::milliseconds wait = std::chrono::seconds(1);
    // Kept for returning users, beyond the above.
    std::size_t returningRunning = 1;
  };
  // A quarter of the processors check at once (at least one); as many wait.
  // As many places again are kept for returning users.
  static Limits ForProcessors(std::size_t processors);

  // Tests order threads by these; empty: nothing. Called outside the gate's
  // lock.
  struct Hooks {
    // An attempt took a place, on the thread its check is to run on, before
    // the login runs.
    std::function<void()> admitted;
    // An attempt began to wait.
    std::function<void()> waiting;
  };
  // Runs a login that waited; false when it cannot (the login then runs on
  // the thread that handed it on). Empty: the worker pool.
  using Executor = std::function<bool(std::function<void()>)>;

  // A place for one check, given back when destroyed or released. An empty
  // pass (no place) refuses the attempt.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)),
          account_(std::exchange(other.account_, {})),
          own_(std::exchange(other.own_, false)) {}
    Pass& operator=(Pass&& other) noexcept;
    ~Pass() { Release(); }
    explicit operator bool() const { return gate_ != nullptr; }
    void Release();

   private:
    friend class PasswordGate;
    Pass(PasswordGate* gate, std::string account, bool own) : gate_(gate), account_(std::move(account)), own_(own) {}
    PasswordGate* gate_ = nullptr;
    std::string account_;  // the account whose attempt entered the returning users' room; else empty
    bool own_ = false;     // a returning users' place; else a shared one
  };

  // Called once with the attempt's place, or with an empty pass when its
  // wait ended first or the gate ends.
  using Admit = std::function<void(Pass)>;

  // What Enter did with an attempt: a place at once (check on this thread);
  // else a ticket while it waits (`admit` is called later, from another
  // thread); else neither: no room, and `admit` is never called.
  struct Entry {
    Pass pass;
    std::uint64_t ticket = 0;
  };

  explicit PasswordGate(Limits limits, Hooks hooks = {}, Executor executor = {});
  ~PasswordGate();
  PasswordGate(const PasswordGate&) = delete;
  PasswordGate& operator=(const PasswordGate&) = delete;

  // `returning`: the account when the attempt is a returning user's
  // (LoginThrottle::Returning), else empty.
  Entry Enter(Admit admit, std::string returning = {});
  // The attempt stops waiting (its client went away): `admit` is never
  // called. Nothing when it no longer waits.
  void Leave(std::uint64_t ticket);

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  struct Waiter {
    std::uint64_t ticket;
    Deadline deadline;
    Admit admit;
    std::string returning;  // the account, in returningWaiters_
  };

  void Return(std::string account, bool own);
  // The earliest deadline of either queue. Needs mu_.
  std::optional<Deadline> FirstDeadlineLocked() const;
  // Hands `admit` its pass on the executor (on this thread when it cannot).
  void HandOn(Admit admit, Pass pass);
  void Expire(std::stop_token stop);

  const Limits limits_;
  const Hooks hooks_;
  const Executor executor_;
  std::mutex mu_;
  std::condition_variable_any changed_;  // a waiter came, the last place or login came back
  // Guarded by mu_:
  std::size_t running_ = 0;     // shared places held
  std::size_t handedOn_ = 0;    // logins handed to the executor and not yet returned
  std::deque<Waiter> waiters_;  // the longest waiting first; their deadlines in that order
  // Returning users' places held and waiters (as above, one per account),
  // and the accounts with an attempt in their room: waiting, or holding the
  // place it took there or was given from there.
  std::size_t returningRunning_ = 0;
  std::deque<Waiter> returningWaiters_;
  std::set<std::string, std::less<>> holders_;
  std::uint64_t lastTicket_ = 0;
  bool closing_ = false;
  std::jthread expiry_;  // last: started once the rest is ready
};

// A login's answer, made away from its request: one that waited runs after
// its request's handlers returned. `json` empty: no body.
struct LoginReply {
  int status = 200;
  std::string json{};
};
using GatedLogin = std::function<LoginReply(PasswordGate::Pass)>;

// Answers `c` with what `login` replies once the attempt has its place or
// none: at once, on this thread, when it has a place or finds no room;
// deferred while it waits, the login then running on the gate's executor.
// `login` must take everything it needs from the request beforehand.
// `returning` as PasswordGate::Enter takes it.
void AnswerGated(httpserver::Context& c, PasswordGate& gate, std::string returning, GatedLogin login);

}  // namespace zelk::handler
