/*
 * Implements a lock by key on top of the process cache: taking it is an Add that succeeds only
 * while the key is free, and clearing it deletes the entry only if it still carries the holder's
 * token. GetLock makes a token, polls until its Add succeeds and hands key and token to a
 * PolledLock, whose Release or destructor calls ClearLock. An empty token marks an object that
 * holds nothing.
 */
#include "internal/pkg/zelkcache/polled_lock.h"

#include <any>
#include <atomic>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "infra/zlog/zlog.h"

namespace zelk::zelkcache {
namespace {

std::string NewToken() {
  // Process-wide: a plain counter that tells the lock's owners apart.
  static std::atomic<std::uint64_t> next{0};
  return fmt::format("polled-lock-owner-{}", next.fetch_add(1) + 1);
}

}  // namespace

// The token is exchanged for an empty string because a moved-from string has no guaranteed
// content, and a leftover token would make the source clear the lock too.
PolledLock::PolledLock(PolledLock&& other) noexcept
    : key_(std::move(other.key_)), token_(std::exchange(other.token_, std::string())) {}

PolledLock& PolledLock::operator=(PolledLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is cleared before its key and token are overwritten, or it would stay
    // taken until its lease ends.
    Release();
    key_ = std::move(other.key_);
    token_ = std::exchange(other.token_, std::string());
  }
  return *this;
}

PolledLock::~PolledLock() {
  Release();
}

void PolledLock::Release() {
  if (token_.empty()) return;
  (void)ClearLock(key_, token_);
  token_.clear();
}

PolledLock GetLock(const std::string& key, const PolledLockOptions& options) {
  std::string token = NewToken();
  ProcessCache* cache = Process();
  // Without a process cache nothing can hold the lock: it is granted at once.
  if (cache == nullptr) return PolledLock(key, std::move(token));
  // The token is copied into each attempt, since it is still needed for the returned lock. An
  // expired entry counts as free, so a lease that ran out lets a waiter in. Waiters do not queue:
  // whichever polls first after the release wins.
  while (!cache->Add(key, std::any(token), options.lease)) {
    std::this_thread::sleep_for(options.pollInterval);
  }
  return PolledLock(key, std::move(token));
}

Status ClearLock(const std::string& key, const std::string& token) {
  ProcessCache* cache = Process();
  if (cache == nullptr) return {};
  // Comparing and deleting are one cache operation; with a separate read, the lease could end in
  // between and the next holder's entry be deleted.
  const bool cleared = cache->DeleteIf(key, [&](const std::any& value) {
    const auto* owner = std::any_cast<std::string>(&value);
    return owner != nullptr && *owner == token;
  });
  if (!cleared) zlog::Debug("polled lock {} no longer held by {}, left as it is", key, token);
  return {};
}

}  // namespace zelk::zelkcache
