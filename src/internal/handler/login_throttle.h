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
// Callers look the name up first and name the account it belongs to. What
// the throttle learns of an account (its name's counts, its attempts being
// checked, the addresses it logged in from, at most `knownPerAccount` of
// them, the latest kept, and those addresses' own counts) is kept apart from
// everything else, bounded by the accounts themselves, so that no attempt
// for a name no user has can push it out; a deleted account's part goes
// with ForgetAccount. Names no user has are counted as user names are.
//
// User names are counted as the user lookup matches them (ASCII case
// folded). An empty address (the unix socket) is counted by name alone.
// Names and addresses longer than `maxKeyBytes` are refused before they are
// counted: no user has such a name.
//
// Returning tells, from what the throttle holds alone (no database read, no
// password check), whether an attempt is a returning user's: its name is
// the one an account last logged in with, from this very address within
// `knownFor`, and the address has failed no attempt itself within the
// window. Only names that logged in are indexed, so a name no user has is
// never returning. Known addresses live in memory: after a restart nobody
// is returning until they log in once.
//
// Each attempt costs the same however many keys are counted, and the keys
// of names no user has and of addresses no account logged in from stay
// bounded in number and in bytes: quiet keys are forgotten, and past either
// bound the key touched longest ago that holds nothing back makes room (past
// a few that do, the oldest of those).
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
  std::size_t knownPerAccount = 4;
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
    Attempt(LoginThrottle* owner, std::string name, std::string account, std::string address, bool mayBeKnown,
            bool pastNamePause);
    LoginThrottle* owner_;        // null when refused or finished
    std::string name_;            // the name's key
    std::string account_;         // empty for a name no user has
    std::string address_;         // empty on the unix socket
    bool mayBeKnown_ = false;     // the address is the client's own: a login makes it known
    bool pastNamePause_ = false;  // let in past its name's pause by its address
  };

  // `clock` null: the process clock, read at each call.
  explicit LoginThrottle(Limits limits = {}, const clock::Clock* clock = nullptr);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Whether an attempt with this name and address can be counted at all:
  // false past `maxKeyBytes`, where Begin refuses it. Callers need not look
  // such a name up.
  bool Countable(std::string_view name, std::string_view address) const;
  // `sharedAddress`: the address stands for several clients (this machine's,
  // for clients behind the proxy that did not name them). `account`: the
  // user the name is (its guid), empty for a name no user has.
  Attempt Begin(std::string_view name, std::string_view address, bool sharedAddress = false,
                std::string_view account = {});
  // The account the attempt belongs to when it is a returning user's (see
  // above); empty otherwise, and always for an empty or shared address.
  std::string Returning(std::string_view name, std::string_view address, bool sharedAddress = false);
  // Forgets what was learnt of a deleted account.
  void ForgetAccount(std::string_view account);
  // The account's name changed: its old name is no longer returning.
  void Renamed(std::string_view account);
  // How many keys of names no user has and of addresses no account logged
  // in from are counted, and about how many bytes they take.
  std::size_t KeyCount();
  std::size_t Bytes();

 private:
  using TimePoint = clock::TimePoint;
  // What one key holds back.
  struct Counts {
    std::vector<TimePoint> failures;  // within the window, oldest first
    int checking = 0;                 // attempts begun and not finished
    int pauses = 0;                   // started since the key was last quiet
    TimePoint heldUntil{};
    TimePoint lastFailure{};
  };
  // A key of the bounded table.
  struct Entry {
    Counts counts;
    std::size_t bytes = 0;
    std::list<const std::string*>::iterator touched;
  };
  using Table = std::unordered_map<std::string, Entry>;
  struct KnownAt {
    std::string address;
    TimePoint lastLogin{};
  };
  struct Account {
    Counts name;
    std::string nameText;        // as last tried, folded; for the log
    std::vector<KnownAt> known;  // the latest login first
    std::string loggedInAs;      // folded; its key in accountByName_, empty when none
  };
  struct KnownAddress {
    Counts counts;
    int accounts = 0;  // that know it
  };
  enum class Outcome { Failed, Succeeded, Dropped };
  enum class Verdict { Go, Wait, Refuse };

  TimePoint Now() const;
  // Brings counts up to `now`: failures older than the window dropped.
  // True when they hold nothing and remember nothing any more (the key is
  // quiet and may be forgotten).
  bool RefreshLocked(Counts& c, TimePoint now) const;
  // The key's entry brought up to `now`; a quiet key forgotten (null then).
  // Needs mu_.
  Entry* FreshLocked(const std::string& key, TimePoint now);
  // The counts of the account's name, of a name no user has, and of an
  // address, brought up to `now`; null when none are kept. Need mu_.
  Counts* AccountNameLocked(const std::string& account, TimePoint now);
  Counts* NameLocked(const std::string& nameKey, const std::string& account, TimePoint now);
  Counts* AddressLocked(const std::string& address, TimePoint now);
  // The same, made when missing (may make room in the bounded table).
  Counts& AddNameLocked(const std::string& nameKey, const std::string& account, std::string_view nameText,
                        TimePoint now);
  Counts& AddAddressLocked(const std::string& address, TimePoint now);
  Verdict JudgeLocked(const Counts* c, TimePoint now) const;
  // Whether the account logged in from the address within knownFor; older
  // records are dropped.
  bool KnownLocked(const std::string& account, const std::string& address, TimePoint now);
  void PruneKnownLocked(Account& account, TimePoint now);
  void RememberLoginLocked(Account& account, const std::string& address, TimePoint now);
  // An address's counts move to the accounts' part when a first account
  // knows it, and back when the last forgets it.
  void AdoptAddressLocked(const std::string& address);
  void ReleaseAddressLocked(const std::string& address, TimePoint now);
  // Drops an account that holds and remembers nothing.
  void TidyAccountLocked(const std::string& account, TimePoint now);
  // The account's name as it logged in, indexed; dropped from the index.
  void IndexNameLocked(const std::string& account, Account& a, const std::string& folded);
  void UnindexNameLocked(const std::string& account, Account& a);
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
  // Guarded by mu_:
  // The bounded table: "n:" + folded name for names no user has, "a:" +
  // client address for addresses no account knows.
  Table entries_;
  std::list<const std::string*> touched_;  // keys of entries_, least recently touched first
  std::size_t bytes_ = 0;
  // The accounts' part, bounded by the accounts: by user guid, and the
  // addresses they logged in from.
  std::unordered_map<std::string, Account> accounts_;
  std::unordered_map<std::string, KnownAddress> knownAddresses_;
  // Folded name to account, for the names accounts logged in with.
  std::unordered_map<std::string, std::string> accountByName_;
};

}  // namespace zelk::handler
