/*
 * Implements locks by name: a table maps each name to a shared entry holding a flag, and handles
 * count themselves in, take the flag and count themselves out. A handle moves between Referenced,
 * Locked and Released; only a Locked one may clear the flag, and a Released one has to look its
 * name up again before it can lock. The table's guard protects the map and the holder counts,
 * while each entry's mutex protects its flag. The two are not held together, so there is no order
 * to keep between them. The free functions at the end work on whichever table is bound.
 */
#include "infra/keylock/keylock.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "infra/zlog/zlog.h"

namespace zelk::keylock {

// The lock of one name. A flag under a mutex rather than a std::mutex,
// because the thread that releases it need not be the one that took it.
struct Handle::Entry {
  std::mutex mu;
  std::condition_variable freed;
  bool locked = false;  // guarded by mu
  std::int64_t holders = 0;  // guarded by the table's guard, not by mu
};

namespace {

// Rethrows the exception to learn its type, so a plain catch (...) can still log the message of a
// std::exception.
std::string ErrorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// Held only for the few map steps of New and of a release, never while
// waiting for a name's lock.
struct TableState {
  mutable std::mutex guard;
  std::unordered_map<std::string, std::shared_ptr<Handle::Entry>> names;  // guarded by guard

  std::shared_ptr<Handle::Entry> Acquire(const std::string& name) {
    std::lock_guard lock(guard);
    auto& entry = names[name];
    // The lookup above inserts an empty pointer for a new name; the entry is made here. Counting
    // under the same guard keeps a release on another thread from erasing the name in between.
    if (!entry) entry = std::make_shared<Handle::Entry>();
    ++entry->holders;
    return entry;
  }

  void Release(const std::string& name) noexcept {
    try {
      std::lock_guard lock(guard);
      auto it = names.find(name);
      if (it == names.end()) return;
      // The last holder erases the name instead of storing 0: with three holders, two releases
      // leave 2 and then 1, and the third finds 1 and erases.
      if (it->second->holders <= 1) {
        names.erase(it);
        zlog::Debug("release lock: {}", name);
        return;
      }
      --it->second->holders;
      zlog::Debug("sub lock counter: {}, key: {}", it->second->holders, name);
    } catch (...) {
      zlog::Error("unlock err: {}, key: {}", ErrorText(std::current_exception()), name);
    }
  }
};

Table::Table() : state_(std::make_shared<TableState>()) {}
Table::~Table() = default;

Handle Table::New(std::string name) {
  // Has to come before the name is moved into the handle, since Acquire reads it.
  auto entry = state_->Acquire(name);
  return Handle(state_, std::move(name), std::move(entry));
}

std::size_t Table::Size() const {
  std::lock_guard lock(state_->guard);
  return state_->names.size();
}

std::int64_t Table::HolderCount(const std::string& name) const {
  std::lock_guard lock(state_->guard);
  // Uses find, because operator[] would add the name being asked about.
  auto it = state_->names.find(name);
  return it == state_->names.end() ? 0 : it->second->holders;
}

Handle::Handle(std::shared_ptr<TableState> table, std::string key, std::shared_ptr<Entry> entry)
    : table_(std::move(table)), key_(std::move(key)), entry_(std::move(entry)), state_(State::Referenced) {}

// The table pointer is copied, so the moved-from handle still has one, and its state becomes
// Released, so its destructor gives nothing up a second time.
Handle::Handle(Handle&& other) noexcept
    : table_(other.table_),
      key_(std::move(other.key_)),
      entry_(std::move(other.entry_)),
      state_(std::exchange(other.state_, State::Released)) {}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    // The old name is given up while the table, key and entry still belong to it. Without the
    // check for self-assignment this would release the very lock being kept.
    Drop();
    table_ = other.table_;
    key_ = std::move(other.key_);
    entry_ = std::move(other.entry_);
    state_ = std::exchange(other.state_, State::Released);
  }
  return *this;
}

Handle::~Handle() { Drop(); }

// Shared by the destructor, move assignment and a failed TryLock. It does nothing on a Released
// handle, so calling it again is harmless.
void Handle::Drop() noexcept {
  if (state_ == State::Locked) {
    UnLock();
  } else if (state_ == State::Referenced) {
    state_ = State::Released;
    entry_.reset();
    table_->Release(key_);
  }
}

// Looks the entry up by key again because the old one may have been erased meanwhile; locking a
// remembered entry would not exclude those who hold the current one.
void Handle::Reacquire() {
  entry_ = table_->Acquire(key_);
  state_ = State::Referenced;
}

void Handle::Lock() {
  if (state_ == State::Locked) {
    zlog::Error("lock err: {}, key: {}", "already held by this handle", key_);
    return;
  }
  try {
    if (state_ == State::Released) Reacquire();
    std::unique_lock lock(entry_->mu);
    // The condition is tested again after each wake-up: it may be spurious, or another handle may
    // have taken the flag first.
    entry_->freed.wait(lock, [&] { return !entry_->locked; });
    entry_->locked = true;
    state_ = State::Locked;
  } catch (...) {
    zlog::Error("lock err: {}, key: {}", ErrorText(std::current_exception()), key_);
  }
}

bool Handle::TryLock() {
  if (state_ == State::Locked) {
    zlog::Error("try lock err: {}, key: {}", "already held by this handle", key_);
    return true;
  }
  bool taken = false;
  try {
    if (state_ == State::Released) Reacquire();
    std::lock_guard lock(entry_->mu);
    if (!entry_->locked) {
      entry_->locked = true;
      taken = true;
    }
  } catch (...) {
    zlog::Error("try lock err: {}, key: {}", ErrorText(std::current_exception()), key_);
  }
  if (taken) {
    state_ = State::Locked;
    return true;
  }
  // Runs after the entry's mutex is released, as dropping the reference may destroy the entry and
  // its mutex. If taking the name again failed, the state is still Released and nothing is counted
  // down.
  Drop();
  return false;
}

void Handle::UnLock() {
  if (state_ != State::Locked) {
    zlog::Error("unlock err: {}, key: {}", "lock not held by this handle", key_);
    return;
  }
  try {
    {
      // The flag is cleared before the name is given up. In the other order a new handle could get
      // a fresh entry and lock it while this one still counted as locked.
      std::lock_guard lock(entry_->mu);
      entry_->locked = false;
    }
    // Notified after the flag is cleared; a waiter holds its own reference,
    // so the entry outlives this release.
    entry_->freed.notify_one();
  } catch (...) {
    zlog::Error("unlock err: {}, key: {}", ErrorText(std::current_exception()), key_);
  }
  state_ = State::Released;
  entry_.reset();
  table_->Release(key_);
}

namespace {
syncx::Bound<Table> boundTable;
}  // namespace

TableBinding BindTable(Table& table) { return {boundTable, table}; }

// With no table bound it writes the message to the log and to stderr and then aborts, which runs
// no destructors.
Table& Default() {
  if (Table* table = boundTable.Get()) return *table;
  constexpr const char* kNoneBound = "the named-lock table is reached with none bound: the program's main binds one";
  zlog::Error("{}", kNoneBound);
  std::fprintf(stderr, "%s\n", kNoneBound);
  std::abort();
}

Handle New(std::string name) { return Default().New(std::move(name)); }

// The lock survives the return: if the handle is moved out, the local one is left Released and its
// destructor does not unlock.
Handle LockNamed(std::string name) {
  Handle handle = New(std::move(name));
  handle.Lock();
  return handle;
}

}  // namespace zelk::keylock
