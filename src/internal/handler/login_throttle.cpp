#include "internal/handler/login_throttle.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "infra/zlog/zlog.h"

namespace zelk::handler {
namespace {

std::string NameKey(std::string_view name) {
  std::string key = "n:";
  for (char ch : name) key += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  return key;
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

LoginThrottle::Attempt::Attempt(LoginThrottle* owner, std::string name, std::string address)
    : owner_(owner), name_(std::move(name)), address_(std::move(address)) {}

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      name_(std::move(other.name_)),
      address_(std::move(other.address_)) {}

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

LoginThrottle::Entry* LoginThrottle::FreshLocked(const std::string& key, TimePoint now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  Entry& e = it->second;
  while (!e.failures.empty() && e.failures.front() <= now - limits_.window) e.failures.pop_front();
  const bool quiet = e.failures.empty() && e.checking == 0 && now >= e.heldUntil;
  if (quiet && e.lastFailure <= now - limits_.window) {
    entries_.erase(it);
    return nullptr;
  }
  return &e;
}

bool LoginThrottle::AllowsLocked(const Entry* e, TimePoint now) const {
  if (e == nullptr) return true;
  if (now < e->heldUntil) return false;
  // After a pause, one attempt at a time: its failure starts the next pause.
  if (e->pauses > 0) return e->checking == 0;
  return e->failures.size() + static_cast<std::size_t>(e->checking) < limits_.failures;
}

LoginThrottle::Entry& LoginThrottle::AddLocked(const std::string& key, TimePoint now) {
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  if (entries_.size() >= limits_.maxKeys) {
    std::vector<std::string> keys;
    keys.reserve(entries_.size());
    for (const auto& [k, e] : entries_) keys.push_back(k);
    for (const auto& k : keys) FreshLocked(k, now);
  }
  if (entries_.size() >= limits_.maxKeys) {
    // Nothing quiet to forget: the key that failed longest ago and holds
    // nothing back makes room.
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& e = it->second;
      if (now < e.heldUntil || e.checking > 0) continue;
      if (oldest == entries_.end() || e.lastFailure < oldest->second.lastFailure) oldest = it;
    }
    if (oldest != entries_.end()) entries_.erase(oldest);
  }
  return entries_[key];
}

LoginThrottle::Attempt LoginThrottle::Begin(std::string_view name, std::string_view address) {
  std::string nameKey = NameKey(name);
  std::string addressKey = address.empty() ? std::string() : "a:" + std::string(address);
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  if (!AllowsLocked(FreshLocked(nameKey, now), now)) return Attempt(nullptr, {}, {});
  if (!addressKey.empty() && !AllowsLocked(FreshLocked(addressKey, now), now)) return Attempt(nullptr, {}, {});
  ++AddLocked(nameKey, now).checking;
  if (!addressKey.empty()) ++AddLocked(addressKey, now).checking;
  return Attempt(this, std::move(nameKey), std::move(addressKey));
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
        // The user got in: the name's count starts over.
        e->failures.clear();
        e->pauses = 0;
        e->heldUntil = {};
        e->lastFailure = {};
        continue;
      }
      if (outcome != Outcome::Failed) continue;
      e->failures.push_back(now);
      e->lastFailure = now;
      while (e->failures.size() > limits_.failures) e->failures.pop_front();
      if (e->pauses == 0 && e->failures.size() < limits_.failures) continue;
      auto pause = limits_.firstPause;
      for (int i = 0; i < e->pauses && pause < limits_.maxPause; ++i) pause *= 2;
      pause = std::min(pause, limits_.maxPause);
      e->heldUntil = now + pause;
      ++e->pauses;
      notes.push_back({*key, pause.count(), e->failures.size()});
    }
  }
  for (const auto& note : notes) LogPause(note);
}

std::size_t LoginThrottle::KeyCount() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zelk::handler
