/*
 * Counts failed and in-progress login attempts per user name and per client address, and decides
 * whether a new attempt may go on, must wait or is refused. Begin judges both counts under one
 * mutex and hands out an attempt that is counted as being checked; Finish later takes it off that
 * count, records the outcome and wakes the waiters. Counts live either in a bounded table ordered
 * by last touch or beside the accounts, and an address's counts move between the two as accounts
 * come to know or forget it. Methods ending in Locked expect the mutex to be held, and several of
 * them erase entries, so pointers into the tables must be looked up again after such calls.
 */
#include "internal/handler/login_throttle.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "infra/zlog/zlog.h"

namespace zelk::handler {
namespace {

// As the user lookup matches names: ASCII case folded.
std::string FoldedName(std::string_view name) {
  // Bytes outside A to Z are copied unchanged, so the folded text has the length of the name.
  std::string folded;
  folded.reserve(name.size());
  for (char ch : name) folded += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  return folded;
}

// The prefix keeps a name and an address with the same text apart in the one table. Begin and
// Finish cut these two characters off again with substr(2).
std::string NameKey(std::string_view name) {
  return "n:" + FoldedName(name);
}

// How many keys from the least recently touched on are looked at for one
// that holds nothing back before the oldest goes anyway: each attempt then
// costs the same however full the table is.
constexpr int kLookAhead = 8;

// An entry's share of the memory: the table's node and bucket, the touch
// list's node, the key's text beyond the string's own buffer, the failures.
std::size_t EntryBytes(std::size_t nodeBytes, const std::string& key, std::size_t failures) {
  // An estimate, not a measurement. Key text counts only once it is as long as the string object:
  // where that is 32 bytes, a 40-byte key adds 41 and a 20-byte key adds nothing. AddLocked passes
  // the failure limit rather than the current count, so an entry's share stays fixed for its whole
  // life.
  constexpr std::size_t kAllocatorOverhead = 3 * 16;
  const std::size_t text = key.size() >= sizeof(std::string) ? key.size() + 1 : 0;
  return nodeBytes + 4 * sizeof(void*) + kAllocatorOverhead + text + failures * sizeof(clock::TimePoint);
}

// A pause, once begun, is told once: the key it holds and for how long.
struct PauseNote {
  bool byName = false;
  std::string who;  // the name or the address
  std::int64_t seconds = 0;
  std::size_t failures = 0;
};

void LogPause(const PauseNote& note) {
  zlog::Entry()
      .WithField(note.byName ? "username" : "ip", note.who)
      .Warn("logins {} held back for {} s after {} failed attempts",
            note.byName ? "for this user name" : "from this address", note.seconds, note.failures);
}

}  // namespace

LoginThrottle::Attempt::Attempt(LoginThrottle* owner, std::string name, std::string account, std::string address,
                                bool mayBeKnown, bool pastNamePause)
    : owner_(owner),
      name_(std::move(name)),
      account_(std::move(account)),
      address_(std::move(address)),
      mayBeKnown_(mayBeKnown),
      pastNamePause_(pastNamePause) {}

// The source loses its owner, so its destructor reports nothing and the attempt is finished once,
// by the object moved to.
LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      name_(std::move(other.name_)),
      account_(std::move(other.account_)),
      address_(std::move(other.address_)),
      mayBeKnown_(other.mayBeKnown_),
      pastNamePause_(other.pastNamePause_) {}

// An attempt abandoned midway, by an early return or an exception, must still come off the
// checking counts, or its key would never turn quiet and others would wait for it until their
// deadline.
LoginThrottle::Attempt::~Attempt() {
  if (owner_) owner_->Finish(*this, Outcome::Dropped);
}

// Finish clears the owner, so only the first report counts and later ones do nothing.
void LoginThrottle::Attempt::Failed() {
  if (owner_) owner_->Finish(*this, Outcome::Failed);
}

void LoginThrottle::Attempt::Succeeded() {
  if (owner_) owner_->Finish(*this, Outcome::Succeeded);
}

LoginThrottle::LoginThrottle(Limits limits, const clock::Clock* clock) : limits_(limits), clock_(clock) {}

LoginThrottle::TimePoint LoginThrottle::Now() const {
  return clock_ ? clock_->Now() : clock::Now();
}

// Splicing relinks the same list node, so the iterator stored in the entry stays valid and nothing
// is allocated.
void LoginThrottle::TouchLocked(Entry& e) {
  touched_.splice(touched_.end(), touched_, e.touched);
}

// The list node points at the key inside the table entry, so it is removed before the entry that
// owns the key.
void LoginThrottle::EraseLocked(Table::iterator it) {
  bytes_ -= it->second.bytes;
  touched_.erase(it->second.touched);
  entries_.erase(it);
}

bool LoginThrottle::RefreshLocked(Counts& c, TimePoint now) const {
  // Failures are kept oldest first, so everything before the first one inside the window can go at
  // once. One exactly a window old is dropped.
  const auto old =
      std::find_if(c.failures.begin(), c.failures.end(), [&](TimePoint t) { return t > now - limits_.window; });
  c.failures.erase(c.failures.begin(), old);
  // An attempt still being checked keeps the key from being quiet, so Finish can normally find it
  // again.
  return c.failures.empty() && c.checking == 0 && now >= c.heldUntil && c.lastFailure <= now - limits_.window;
}

// The key may be a reference into the table itself, as MakeRoomLocked passes it; it is not read
// after the erase.
LoginThrottle::Entry* LoginThrottle::FreshLocked(const std::string& key, TimePoint now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (RefreshLocked(it->second.counts, now)) {
    EraseLocked(it);
    return nullptr;
  }
  return &it->second;
}

LoginThrottle::Counts* LoginThrottle::AccountNameLocked(const std::string& account, TimePoint now) {
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return nullptr;
  // A quiet name starts over, as a forgotten key would.
  if (RefreshLocked(it->second.name, now)) it->second.name = {};
  return &it->second.name;
}

LoginThrottle::Counts* LoginThrottle::NameLocked(const std::string& nameKey, const std::string& account,
                                                 TimePoint now) {
  if (!account.empty()) return AccountNameLocked(account, now);
  Entry* e = FreshLocked(nameKey, now);
  return e ? &e->counts : nullptr;
}

LoginThrottle::Counts* LoginThrottle::AddressLocked(const std::string& address, TimePoint now) {
  if (address.empty()) return nullptr;
  // An address has its counts in one place only, so the known addresses are tried first and the
  // bounded table after them.
  if (auto it = knownAddresses_.find(address); it != knownAddresses_.end()) {
    if (RefreshLocked(it->second.counts, now)) it->second.counts = {};
    return &it->second.counts;
  }
  Entry* e = FreshLocked("a:" + address, now);
  return e ? &e->counts : nullptr;
}

LoginThrottle::Counts& LoginThrottle::AddNameLocked(const std::string& nameKey, const std::string& account,
                                                    std::string_view nameText, TimePoint now) {
  if (account.empty()) return AddLocked(nameKey, now).counts;
  Account& a = accounts_[account];
  // Kept up to date at each allowed attempt, so a pause is logged under the name last tried.
  a.nameText.assign(nameText);
  return a.name;
}

LoginThrottle::Counts& LoginThrottle::AddAddressLocked(const std::string& address, TimePoint now) {
  if (auto it = knownAddresses_.find(address); it != knownAddresses_.end()) return it->second.counts;
  return AddLocked("a:" + address, now).counts;
}

LoginThrottle::Verdict LoginThrottle::JudgeLocked(const Counts* c, TimePoint now) const {
  if (c == nullptr) return Verdict::Go;
  if (now < c->heldUntil) return Verdict::Refuse;
  // After a pause, one attempt at a time: its failure starts the next pause.
  if (c->pauses > 0) return c->checking == 0 ? Verdict::Go : Verdict::Wait;
  // With a limit of 5, three failures and one attempt being checked make 4, so another may go;
  // three failures and two being checked make 5, so it waits; five failures refuse it.
  if (c->failures.size() >= limits_.failures) return Verdict::Refuse;
  // Over the count only because of attempts still being checked: whether
  // they fail decides.
  return c->failures.size() + static_cast<std::size_t>(c->checking) < limits_.failures ? Verdict::Go : Verdict::Wait;
}

void LoginThrottle::PruneKnownLocked(Account& account, TimePoint now) {
  auto& known = account.known;
  // The latest login first: the records past knownFor are the last ones.
  while (!known.empty() && known.back().lastLogin <= now - limits_.knownFor) {
    // Moved out before pop_back destroys the record, since the release still needs the text.
    const std::string gone = std::move(known.back().address);
    known.pop_back();
    ReleaseAddressLocked(gone, now);
  }
}

bool LoginThrottle::KnownLocked(const std::string& account, const std::string& address, TimePoint now) {
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return false;
  // Pruning first means that any address still listed is recent enough, so the search compares
  // addresses alone.
  PruneKnownLocked(it->second, now);
  const auto& known = it->second.known;
  return std::any_of(known.begin(), known.end(), [&](const KnownAt& k) { return k.address == address; });
}

void LoginThrottle::RememberLoginLocked(Account& account, const std::string& address, TimePoint now) {
  auto& known = account.known;
  auto it = std::find_if(known.begin(), known.end(), [&](const KnownAt& k) { return k.address == address; });
  if (it != known.end()) {
    // Brings the record to the front and keeps the order of the others: A, B, C with a login from
    // C becomes C, A, B. PruneKnownLocked relies on this order.
    std::rotate(known.begin(), it, it + 1);
    known.front().lastLogin = now;
    return;
  }
  known.insert(known.begin(), KnownAt{.address = address, .lastLogin = now});
  AdoptAddressLocked(address);
  // The floor of one keeps the address just added even when the limit is zero. With a limit of 4,
  // a fifth address pushes out the one whose login is oldest.
  while (known.size() > std::max<std::size_t>(limits_.knownPerAccount, 1)) {
    const std::string gone = std::move(known.back().address);
    known.pop_back();
    ReleaseAddressLocked(gone, now);
  }
}

void LoginThrottle::AdoptAddressLocked(const std::string& address) {
  auto [known, added] = knownAddresses_.try_emplace(address);
  // One address may be known to several accounts; its counts stay here until the last of them lets
  // go.
  ++known->second.accounts;
  if (!added) return;
  if (auto it = entries_.find("a:" + address); it != entries_.end()) {
    // The number being checked moves along with the failures, so attempts begun before the move
    // are still taken off the right counts.
    known->second.counts = std::move(it->second.counts);
    EraseLocked(it);
  }
}

void LoginThrottle::ReleaseAddressLocked(const std::string& address, TimePoint now) {
  auto it = knownAddresses_.find(address);
  if (it == knownAddresses_.end() || --it->second.accounts > 0) return;
  // Taken out before the erase invalidates the iterator. Counts that are not quiet go back to the
  // bounded table, so an address does not lose its failures or its pause by being forgotten.
  Counts counts = std::move(it->second.counts);
  knownAddresses_.erase(it);
  if (!RefreshLocked(counts, now)) AddLocked("a:" + address, now).counts = std::move(counts);
}

void LoginThrottle::TidyAccountLocked(const std::string& account, TimePoint now) {
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return;
  PruneKnownLocked(it->second, now);
  // The account stays while it knows an address or its name's counts still matter. Its index entry
  // goes first, so no name is left pointing at an erased account.
  if (it->second.known.empty() && RefreshLocked(it->second.name, now)) {
    UnindexNameLocked(account, it->second);
    accounts_.erase(it);
  }
}

void LoginThrottle::IndexNameLocked(const std::string& account, Account& a, const std::string& folded) {
  if (a.loggedInAs == folded) return;
  UnindexNameLocked(account, a);
  // A name another account logged in with before is this one's now: the
  // user lookup matched it to this account.
  if (auto [it, added] = accountByName_.try_emplace(folded, account); !added) {
    if (auto other = accounts_.find(it->second); other != accounts_.end()) other->second.loggedInAs.clear();
    it->second = account;
  }
  a.loggedInAs = folded;
}

void LoginThrottle::UnindexNameLocked(const std::string& account, Account& a) {
  if (a.loggedInAs.empty()) return;
  // The name may have passed to another account since, whose index entry must stay.
  if (auto it = accountByName_.find(a.loggedInAs); it != accountByName_.end() && it->second == account) {
    accountByName_.erase(it);
  }
  a.loggedInAs.clear();
}

void LoginThrottle::MakeRoomLocked(std::size_t incoming, TimePoint now) {
  int passed = 0;
  // Both bounds must leave room for the new key; an empty table ends the loop even if the key
  // alone is over the byte bound.
  while (!touched_.empty() && (entries_.size() >= limits_.maxKeys || bytes_ + incoming > limits_.maxBytes)) {
    auto it = entries_.find(*touched_.front());
    const std::size_t before = entries_.size();
    const Entry* e = FreshLocked(it->first, now);
    // FreshLocked erased the entry, so the iterator is dead and must not be used below.
    if (entries_.size() < before) continue;  // it was quiet
    if (passed < kLookAhead && (now < e->counts.heldUntil || e->counts.checking > 0)) {
      // It holds something back: keep it while younger keys can go.
      TouchLocked(it->second);
      // Once eight keys have been spared, each further one at the front is erased even if it holds
      // something back, which bounds the loop.
      ++passed;
      continue;
    }
    EraseLocked(it);
  }
}

LoginThrottle::Entry& LoginThrottle::AddLocked(const std::string& key, TimePoint now) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    TouchLocked(it->second);
    return it->second;
  }
  const std::size_t bytes = EntryBytes(sizeof(Table::value_type), key, limits_.failures);
  // Room is made before the insertion, so the new key cannot be the one erased.
  MakeRoomLocked(bytes, now);
  auto [it, added] = entries_.try_emplace(key);
  Entry& e = it->second;
  e.counts.failures.reserve(limits_.failures);
  e.bytes = bytes;
  // The map does not move its nodes when it rehashes, so the pointer to the key holds until the
  // entry is erased.
  e.touched = touched_.insert(touched_.end(), &it->first);
  bytes_ += bytes;
  return e;
}

bool LoginThrottle::Countable(std::string_view name, std::string_view address) const {
  return name.size() <= limits_.maxKeyBytes && address.size() <= limits_.maxKeyBytes;
}

LoginThrottle::Attempt LoginThrottle::Begin(std::string_view name, std::string_view address, bool sharedAddress,
                                            std::string_view account) {
  // No user has such a name, and no client such an address: refused before
  // either costs the table anything.
  if (!Countable(name, address)) return Attempt(nullptr, {}, {}, {}, false, false);
  std::string nameKey = NameKey(name);
  std::string accountKey(account);
  std::string addressText(address);
  // Only an address of the client's own can be known, and only to an account.
  const bool mayBeKnown = !address.empty() && !sharedAddress && !account.empty();
  // Fixed once, so being woken again and again does not lengthen the wait. It uses the steady
  // clock even when another clock is supplied for the counts.
  const auto deadline = std::chrono::steady_clock::now() + limits_.inFlightWait;
  std::unique_lock lock(mu_);
  bool pastNamePause = false;
  for (;;) {
    // Waiting releases the mutex, so the time and both counts are read anew in each round.
    const TimePoint now = Now();
    // The key touched longest ago goes once quiet, so quiet keys do not
    // wait for a full table to be forgotten.
    if (!touched_.empty()) FreshLocked(*touched_.front(), now);
    const Counts* n = NameLocked(nameKey, accountKey, now);
    const Counts* a = AddressLocked(addressText, now);
    Verdict byName = JudgeLocked(n, now);
    const Verdict byAddress = JudgeLocked(a, now);
    pastNamePause = false;
    // KnownLocked comes last because its pruning can move or erase counts; neither pointer is used
    // after it. The address's own verdict was taken before and still applies.
    if (byName != Verdict::Go && mayBeKnown && (a == nullptr || a->failures.empty()) &&
        KnownLocked(accountKey, addressText, now)) {
      byName = Verdict::Go;
      pastNamePause = true;
    }
    if (byName == Verdict::Refuse || byAddress == Verdict::Refuse) return Attempt(nullptr, {}, {}, {}, false, false);
    if (byName == Verdict::Go && byAddress == Verdict::Go) {
      // Counted under the same lock as the verdict, so two parallel attempts cannot both take the
      // last free place.
      ++AddNameLocked(nameKey, accountKey, std::string_view(nameKey).substr(2), now).checking;
      if (!addressText.empty()) ++AddAddressLocked(addressText, now).checking;
      break;
    }
    // Tested after judging, so an attempt whose wait ran out gets one last verdict before it is
    // refused.
    if (std::chrono::steady_clock::now() >= deadline) return Attempt(nullptr, {}, {}, {}, false, false);
    finished_.wait_until(lock, deadline);
  }
  return Attempt(this, std::move(nameKey), std::move(accountKey), std::move(addressText), mayBeKnown, pastNamePause);
}

void LoginThrottle::ForgetAccount(std::string_view account) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(std::string(account));
  if (it == accounts_.end()) return;
  const TimePoint now = Now();
  // The list is taken out before the account is erased, so its addresses can be released
  // afterwards. Attempts of this account still being checked then find no name counts in Finish.
  const std::vector<KnownAt> known = std::move(it->second.known);
  UnindexNameLocked(it->first, it->second);
  accounts_.erase(it);
  for (const auto& k : known) ReleaseAddressLocked(k.address, now);
}

std::string LoginThrottle::Returning(std::string_view name, std::string_view address, bool sharedAddress) {
  if (address.empty() || sharedAddress || !Countable(name, address)) return {};
  const std::string folded = FoldedName(name);
  const std::string addressText(address);
  std::lock_guard lock(mu_);
  auto indexed = accountByName_.find(folded);
  if (indexed == accountByName_.end()) return {};
  const std::string account = indexed->second;
  const TimePoint now = Now();
  // Done before the address's counts are read, since pruning may move them.
  if (!KnownLocked(account, addressText, now)) return {};
  // A known address that failed since holds nothing back for its users.
  if (const Counts* c = AddressLocked(addressText, now); c != nullptr && !c->failures.empty()) return {};
  return account;
}

void LoginThrottle::Renamed(std::string_view account) {
  std::lock_guard lock(mu_);
  // Only the index entry goes: the name's counts and the known addresses stay, and the next login
  // that makes its address known indexes the new name.
  if (auto it = accounts_.find(std::string(account)); it != accounts_.end()) UnindexNameLocked(it->first, it->second);
}

void LoginThrottle::Finish(Attempt& attempt, Outcome outcome) {
  // Cleared first, so the attempt's destructor does not finish it a second time.
  attempt.owner_ = nullptr;
  const TimePoint now = Now();
  std::vector<PauseNote> notes;
  {
    std::lock_guard lock(mu_);
    const auto count = [&](Counts& c, bool byName, std::string_view who) {
      // The key may have been forgotten and made again since Begin, so the count can already be
      // zero.
      if (c.checking > 0) --c.checking;
      if (outcome == Outcome::Succeeded && byName) {
        // The user got in: the name's count starts over, unless only its
        // address let it past the name's pause (the guesses elsewhere go on
        // counting).
        if (attempt.pastNamePause_) return;
        c.failures.clear();
        c.pauses = 0;
        c.heldUntil = {};
        c.lastFailure = {};
        return;
      }
      // A success leaves an address's failures in place: one right password does not wipe out the
      // wrong ones tried from there.
      if (outcome != Outcome::Failed) return;
      // The oldest failure makes way, so the list never grows past the limit.
      if (c.failures.size() >= limits_.failures) c.failures.erase(c.failures.begin());
      c.failures.push_back(now);
      c.lastFailure = now;
      // The first pause needs a full count; after that, a single failure is enough until the key
      // has been quiet.
      if (c.pauses == 0 && c.failures.size() < limits_.failures) return;
      auto pause = limits_.firstPause;
      // With the defaults the pauses last 30, 60, 120, 240 and 480 seconds; the sixth doubles to
      // 960 and is cut to 900. Stopping at the maximum also keeps the doubling from overflowing.
      for (int i = 0; i < c.pauses && pause < limits_.maxPause; ++i) pause *= 2;
      pause = std::min(pause, limits_.maxPause);
      c.heldUntil = now + pause;
      ++c.pauses;
      notes.push_back({byName, std::string(who), pause.count(), c.failures.size()});
    };
    // Either may have been forgotten meanwhile: made room for others, or
    // its account deleted.
    auto account = accounts_.end();
    if (!attempt.account_.empty()) {
      if (Counts* c = AccountNameLocked(attempt.account_, now)) {
        account = accounts_.find(attempt.account_);
        count(*c, true, account->second.nameText);
      }
    } else if (Entry* e = FreshLocked(attempt.name_, now)) {
      count(e->counts, true, std::string_view(attempt.name_).substr(2));
    }
    // Counted before the login is remembered, so the counts that may move with the address are
    // already up to date.
    if (Counts* c = AddressLocked(attempt.address_, now)) count(*c, false, attempt.address_);
    if (account != accounts_.end()) {
      if (outcome == Outcome::Succeeded && attempt.mayBeKnown_) {
        RememberLoginLocked(account->second, attempt.address_, now);
        IndexNameLocked(attempt.account_, account->second, attempt.name_.substr(2));
      }
      // Comes after remembering the login, so an account that has just gained a known address is
      // not dropped.
      TidyAccountLocked(attempt.account_, now);
    }
  }
  // Waiters may be held by different keys, so all are woken and each judges its own again.
  finished_.notify_all();
  // Logged after the mutex is released, so writing the log does not hold up other logins.
  for (const auto& note : notes) LogPause(note);
}
std::size_t LoginThrottle::KeyCount() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t LoginThrottle::Bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace zelk::handler
