// Holds back password guessing on the logins by user name and password of
// both APIs. After `failures` failed attempts for one user name or from one
// client address within `window`, further attempts for that name or from
// that address are refused unchecked for a pause; each failure after a pause
// starts the next one, twice as long, up to `maxPause`, until the key has
// been quiet for a window. A refused attempt must get the answer of a wrong
// password, so that a guesser learns nothing from it; a right password is
// let through once the pause is over. Attempts still being checked count
// with the failures, so parallel requests cannot slip past the count.
//
// User names are counted as the user lookup matches them (ASCII case
// folded). An empty address (the unix socket) is counted by name alone.
// Memory stays bounded: quiet keys are forgotten, and past `maxKeys` the
// key that failed longest ago and holds nothing back goes first.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "infra/clock/clock.h"

namespace zelk::handler {

struct LoginLimits {
  std::size_t failures = 5;
  std::chrono::seconds window = std::chrono::minutes(15);
  std::chrono::seconds firstPause = std::chrono::seconds(30);
  std::chrono::seconds maxPause = std::chrono::minutes(15);
  std::size_t maxKeys = 10000;
};

class LoginThrottle {
 public:
  using Limits = LoginLimits;

  // One login attempt, from Begin until it is found right or wrong; one
  // dropped without either counts as neither.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // False: refuse the attempt without checking its password.
    bool Allowed() const { return owner_ != nullptr; }
    void Failed();
    void Succeeded();

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* owner, std::string name, std::string address);
    LoginThrottle* owner_;  // null when refused or finished
    std::string name_;      // keys
    std::string address_;
  };

  // `clock` null: the process clock, read at each call.
  explicit LoginThrottle(Limits limits = {}, const clock::Clock* clock = nullptr);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  Attempt Begin(std::string_view name, std::string_view address);
  // How many names and addresses are being counted.
  std::size_t KeyCount();

 private:
  using TimePoint = clock::TimePoint;
  struct Entry {
    std::deque<TimePoint> failures;  // within the window, oldest first
    int checking = 0;                // attempts begun and not finished
    int pauses = 0;                  // started since the key was last quiet
    TimePoint heldUntil{};
    TimePoint lastFailure{};
  };
  enum class Outcome { Failed, Succeeded, Dropped };

  TimePoint Now() const;
  // The key's entry brought up to `now`: failures older than the window
  // dropped, a quiet key forgotten (null then). Needs mu_.
  Entry* FreshLocked(const std::string& key, TimePoint now);
  bool AllowsLocked(const Entry* e, TimePoint now) const;
  Entry& AddLocked(const std::string& key, TimePoint now);
  void FinishLocked(const std::string& key, Outcome outcome, TimePoint now);
  void Finish(Attempt& attempt, Outcome outcome);

  const Limits limits_;
  const clock::Clock* const clock_;
  std::mutex mu_;
  // Guarded by mu_: "n:" + folded user name, "a:" + client address.
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace zelk::handler
