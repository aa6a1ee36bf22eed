// Holds back password guessing on the logins by user name and password of
// both APIs. After `failures` failed attempts for one user name or from one
// client address within `window`, further attempts for that name or from
// that address are refused unchecked for a pause; each failure after a pause
// starts the next one, twice as long, up to `maxPause`, until the key has
// been quiet for a window. A refused attempt must get the answer of a wrong
// password, so that a guesser learns nothing from it; a right password is
// let through once the pause is over.
//
// Attempts still being checked count with the failures, so parallel
// requests cannot slip past the count; an attempt that is over the count
// only because of them waits (at most `inFlightWait`) until they are found
// right or wrong, so that parallel logins of one user all get in.
//
// A name's pause does not hold back an address of its own (not shared by
// several clients, as the unix socket's empty one and this machine's are)
// from which that name logged in within `knownFor` and which has failed no
// attempt itself within the window: failures from elsewhere cannot keep a
// user out of the address they use.
//
// User names are counted as the user lookup matches them (ASCII case
// folded). An empty address (the unix socket) is counted by name alone.
// Names and addresses longer than `maxKeyBytes` are refused before they are
// counted: no user has such a name.
//
// Each attempt costs the same however many keys are counted, and memory
// stays bounded in keys and in bytes: quiet keys are forgotten, and past
// either bound the key touched longest ago that holds nothing back makes
// room (past a few that do, the oldest of those).
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infra/clock/clock.h"

namespace zelk::handler {

struct LoginLimits {
  std::size_t failures = 5;
  std::chrono::seconds window = std::chrono::minutes(15);
  std::chrono::seconds firstPause = std::chrono::seconds(30);
  std::chrono::seconds maxPause = std::chrono::minutes(15);
  std::size_t maxKeys = 20000;
  std::size_t maxBytes = std::size_t{8} << 20;
  std::size_t maxKeyBytes = 256;
  std::chrono::seconds knownFor = std::chrono::hours(24 * 30);
  std::chrono::milliseconds inFlightWait = std::chrono::seconds(10);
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
    Attempt(LoginThrottle* owner, std::string name, std::string address, std::string known, bool pastNamePause);
    LoginThrottle* owner_;  // null when refused or finished
    std::string name_;      // keys
    std::string address_;
    std::string known_;           // the name's key at this address, empty when shared
    bool pastNamePause_ = false;  // let in past its name's pause by its address
  };

  // `clock` null: the process clock, read at each call.
  explicit LoginThrottle(Limits limits = {}, const clock::Clock* clock = nullptr);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // `sharedAddress`: the address stands for several clients (this machine's,
  // for clients behind the proxy that did not name them).
  Attempt Begin(std::string_view name, std::string_view address, bool sharedAddress = false);
  // How many keys are counted, and about how many bytes they take.
  std::size_t KeyCount();
  std::size_t Bytes();

 private:
  using TimePoint = clock::TimePoint;
  struct Entry {
    std::vector<TimePoint> failures;  // within the window, oldest first
    int checking = 0;                 // attempts begun and not finished
    int pauses = 0;                   // started since the key was last quiet
    TimePoint heldUntil{};
    TimePoint lastFailure{};
    TimePoint lastSuccess{};  // of a known address's key: its name's last login there
    std::size_t bytes = 0;
    std::list<const std::string*>::iterator touched;
  };
  using Table = std::unordered_map<std::string, Entry>;
  enum class Outcome { Failed, Succeeded, Dropped };
  enum class Verdict { Go, Wait, Refuse };

  TimePoint Now() const;
  // The key's entry brought up to `now`: failures older than the window
  // dropped, a quiet key forgotten (null then). Needs mu_.
  Entry* FreshLocked(const std::string& key, TimePoint now);
  Verdict JudgeLocked(const Entry* e, TimePoint now) const;
  bool KnownLocked(const std::string& known, TimePoint now);
  Entry& AddLocked(const std::string& key, TimePoint now);
  void TouchLocked(Entry& e);
  void EraseLocked(Table::iterator it);
  // Forgets keys, the least recently touched first, until one of
  // `incoming` bytes fits.
  void MakeRoomLocked(std::size_t incoming, TimePoint now);
  void Finish(Attempt& attempt, Outcome outcome);

  const Limits limits_;
  const clock::Clock* const clock_;
  std::mutex mu_;
  std::condition_variable finished_;  // an attempt was found right or wrong
  // Guarded by mu_: "n:" + folded user name, "a:" + client address, and
  // "k:" + address + "\n" + folded name for a name's login at an address.
  Table entries_;
  std::list<const std::string*> touched_;  // keys of entries_, least recently touched first
  std::size_t bytes_ = 0;
};

}  // namespace zelk::handler
