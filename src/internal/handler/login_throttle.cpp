#include "internal/handler/login_throttle.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "infra/zlog/zlog.h"

namespace zelk::handler {
namespace {

std::string NameKey(std::string_view name) {
  std::string key = "n:";
  for (char ch : name) key += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  return key;
}

// How many keys from the least recently touched on are looked at for one
// that holds nothing back before the oldest goes anyway: each attempt then
// costs the same however full the table is.
constexpr int kLookAhead = 8;

// An entry's share of the memory: the table's node and bucket, the touch
// list's node, the key's text beyond the string's own buffer, the failures.
std::size_t EntryBytes(std::size_t nodeBytes, const std::string& key, std::size_t failures) {
  constexpr std::size_t kAllocatorOverhead = 3 * 16;
  const std::size_t text = key.size() >= sizeof(std::string) ? key.size() + 1 : 0;
  return nodeBytes + 4 * sizeof(void*) + kAllocatorOverhead + text + failures * sizeof(clock::TimePoint);
}

// A pause, once begun, is told once: the key it holds and for how long.
struct PauseNote {
  std::string key;
  std::int64_t seconds = 0;
  std::size_t failures = 0;
};

void LogPause(const PauseNote& note) {
  const bool byName = note.key.starts_with("n:");
  zlog::Entry()
      .WithField(byName ? "username" : "ip", note.key.substr(2))
      .Warn("logins {} held back for {} s after {} failed attempts",
            byName ? "for this user name" : "from this address", note.seconds, note.failures);
}

}  // namespace

LoginThrottle::Attempt::Attempt(LoginThrottle* owner, std::string name, std::string address, std::string known,
                                bool pastNamePause)
    : owner_(owner),
      name_(std::move(name)),
      address_(std::move(address)),
      known_(std::move(known)),
      pastNamePause_(pastNamePause) {}

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      name_(std::move(other.name_)),
      address_(std::move(other.address_)),
      known_(std::move(other.known_)),
      pastNamePause_(other.pastNamePause_) {}

LoginThrottle::Attempt::~Attempt() {
  if (owner_) owner_->Finish(*this, Outcome::Dropped);
}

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

void LoginThrottle::TouchLocked(Entry& e) {
  touched_.splice(touched_.end(), touched_, e.touched);
}

void LoginThrottle::EraseLocked(Table::iterator it) {
  bytes_ -= it->second.bytes;
  touched_.erase(it->second.touched);
  entries_.erase(it);
}

LoginThrottle::Entry* LoginThrottle::FreshLocked(const std::string& key, TimePoint now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  Entry& e = it->second;
  const auto old =
      std::find_if(e.failures.begin(), e.failures.end(), [&](TimePoint t) { return t > now - limits_.window; });
  e.failures.erase(e.failures.begin(), old);
  const bool quiet = e.failures.empty() && e.checking == 0 && now >= e.heldUntil;
  const bool forgotten =
      e.lastSuccess == TimePoint{} ? e.lastFailure <= now - limits_.window : e.lastSuccess <= now - limits_.knownFor;
  if (quiet && forgotten) {
    EraseLocked(it);
    return nullptr;
  }
  return &e;
}

LoginThrottle::Verdict LoginThrottle::JudgeLocked(const Entry* e, TimePoint now) const {
  if (e == nullptr) return Verdict::Go;
  if (now < e->heldUntil) return Verdict::Refuse;
  // After a pause, one attempt at a time: its failure starts the next pause.
  if (e->pauses > 0) return e->checking == 0 ? Verdict::Go : Verdict::Wait;
  if (e->failures.size() >= limits_.failures) return Verdict::Refuse;
  // Over the count only because of attempts still being checked: whether
  // they fail decides.
  return e->failures.size() + static_cast<std::size_t>(e->checking) < limits_.failures ? Verdict::Go : Verdict::Wait;
}

bool LoginThrottle::KnownLocked(const std::string& known, TimePoint now) {
  if (known.empty()) return false;
  const Entry* e = FreshLocked(known, now);
  return e != nullptr && e->lastSuccess > now - limits_.knownFor;
}

void LoginThrottle::MakeRoomLocked(std::size_t incoming, TimePoint now) {
  int passed = 0;
  while (!touched_.empty() && (entries_.size() >= limits_.maxKeys || bytes_ + incoming > limits_.maxBytes)) {
    auto it = entries_.find(*touched_.front());
    const std::size_t before = entries_.size();
    const Entry* e = FreshLocked(it->first, now);
    if (entries_.size() < before) continue;  // it was quiet
    if (passed < kLookAhead && (now < e->heldUntil || e->checking > 0)) {
      // It holds something back: keep it while younger keys can go.
      TouchLocked(it->second);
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
  const std::size_t failures = key.starts_with("k:") ? 0 : limits_.failures;
  const std::size_t bytes = EntryBytes(sizeof(Table::value_type), key, failures);
  MakeRoomLocked(bytes, now);
  auto [it, added] = entries_.try_emplace(key);
  Entry& e = it->second;
  e.failures.reserve(failures);
  e.bytes = bytes;
  e.touched = touched_.insert(touched_.end(), &it->first);
  bytes_ += bytes;
  return e;
}

LoginThrottle::Attempt LoginThrottle::Begin(std::string_view name, std::string_view address, bool sharedAddress) {
  // No user has such a name, and no client such an address: refused before
  // either costs the table anything.
  if (name.size() > limits_.maxKeyBytes || address.size() > limits_.maxKeyBytes)
    return Attempt(nullptr, {}, {}, {}, false);
  std::string nameKey = NameKey(name);
  std::string addressKey = address.empty() ? std::string() : "a:" + std::string(address);
  std::string known;
  if (!address.empty() && !sharedAddress) known = "k:" + std::string(address) + "\n" + nameKey.substr(2);
  const auto deadline = std::chrono::steady_clock::now() + limits_.inFlightWait;
  std::unique_lock lock(mu_);
  bool pastNamePause = false;
  for (;;) {
    const TimePoint now = Now();
    // The key touched longest ago goes once quiet, so quiet keys do not
    // wait for a full table to be forgotten.
    if (!touched_.empty()) FreshLocked(*touched_.front(), now);
    const Entry* n = FreshLocked(nameKey, now);
    const Entry* a = addressKey.empty() ? nullptr : FreshLocked(addressKey, now);
    Verdict byName = JudgeLocked(n, now);
    const Verdict byAddress = JudgeLocked(a, now);
    pastNamePause = false;
    if (byName != Verdict::Go && (a == nullptr || a->failures.empty()) && KnownLocked(known, now)) {
      byName = Verdict::Go;
      pastNamePause = true;
    }
    if (byName == Verdict::Refuse || byAddress == Verdict::Refuse) return Attempt(nullptr, {}, {}, {}, false);
    if (byName == Verdict::Go && byAddress == Verdict::Go) {
      ++AddLocked(nameKey, now).checking;
      if (!addressKey.empty()) ++AddLocked(addressKey, now).checking;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Attempt(nullptr, {}, {}, {}, false);
    finished_.wait_until(lock, deadline);
  }
  return Attempt(this, std::move(nameKey), std::move(addressKey), std::move(known), pastNamePause);
}

void LoginThrottle::Finish(Attempt& attempt, Outcome outcome) {
  attempt.owner_ = nullptr;
  const TimePoint now = Now();
  std::vector<PauseNote> notes;
  {
    std::lock_guard lock(mu_);
    for (const std::string* key : {&attempt.name_, &attempt.address_}) {
      if (key->empty()) continue;
      Entry* e = FreshLocked(*key, now);
      if (e == nullptr) continue;  // made room for others meanwhile
      if (e->checking > 0) --e->checking;
      if (outcome == Outcome::Succeeded && key == &attempt.name_) {
        // The user got in: the name's count starts over, unless only its
        // address let it past the name's pause (the guesses elsewhere go on
        // counting).
        if (attempt.pastNamePause_) continue;
        e->failures.clear();
        e->pauses = 0;
        e->heldUntil = {};
        e->lastFailure = {};
        continue;
      }
      if (outcome != Outcome::Failed) continue;
      if (e->failures.size() >= limits_.failures) e->failures.erase(e->failures.begin());
      e->failures.push_back(now);
      e->lastFailure = now;
      if (e->pauses == 0 && e->failures.size() < limits_.failures) continue;
      auto pause = limits_.firstPause;
      for (int i = 0; i < e->pauses && pause < limits_.maxPause; ++i) pause *= 2;
      pause = std::min(pause, limits_.maxPause);
      e->heldUntil = now + pause;
      ++e->pauses;
      notes.push_back({*key, pause.count(), e->failures.size()});
    }
    if (outcome == Outcome::Succeeded && !attempt.known_.empty()) AddLocked(attempt.known_, now).lastSuccess = now;
  }
  finished_.notify_all();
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
