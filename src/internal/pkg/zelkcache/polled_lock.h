// Polled locks: a mutual exclusion by key kept as an entry of the process
// cache, for rare, short critical sections (a login, one extraction result).
//
// The holder's entry carries an owner token, and only that token clears it: a
// holder whose lease ran out (and whose key another caller may hold by now)
// can never free the next holder's lock by clearing late.
//
//   auto lock = zelkcache::GetLock("subtitle-extra-" + mediaGuid);
//   ...                      // cleared by lock.Release() or the destructor
//
// Lock keys share the space of all process-cache keys; give them a prefix.
#pragma once

#include <chrono>
#include <string>

#include "infra/errors/errors.h"
#include "internal/pkg/zelkcache/zelkcache.h"

namespace zelk::zelkcache {

struct PolledLockOptions {
  std::chrono::milliseconds pollInterval = std::chrono::seconds(2);
  // A holder that never clears loses the lock this long after taking it.
  Lifetime lease = std::chrono::seconds(60);
};

// A held polled lock. Movable; clears the lock (once) when released or destroyed.
class PolledLock {
 public:
  PolledLock(std::string key, std::string token) : key_(std::move(key)), token_(std::move(token)) {}
  PolledLock(PolledLock&& other) noexcept;
  PolledLock& operator=(PolledLock&& other) noexcept;
  PolledLock(const PolledLock&) = delete;
  PolledLock& operator=(const PolledLock&) = delete;
  ~PolledLock();

  const std::string& Key() const { return key_; }
  const std::string& Token() const { return token_; }
  // ClearLock with this holder's token; later calls do nothing.
  void Release();

 private:
  std::string key_;
  std::string token_;  // empty once released
};

// Waits, polling every pollInterval, until the key is free, then takes it
// for the lease. Never gives up.
[[nodiscard]] PolledLock GetLock(const std::string& key, const PolledLockOptions& options = {});

// Deletes the key when `token` still owns it; does nothing otherwise or when
// the key is absent. Never fails.
Status ClearLock(const std::string& key, const std::string& token);

}  // namespace zelk::zelkcache
