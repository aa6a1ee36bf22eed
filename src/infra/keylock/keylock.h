// Named locks: one mutual-exclusion lock per name, created with the first
// handle on the name and forgotten when the last handle lets go, so the table
// holds a name only while somebody holds or waits for its lock.
//
//   auto lock = keylock::New("scraper_" + guid);
//   lock.Lock();
//   ...                      // released by UnLock() or by the handle's destructor
//
// The lock is not tied to a thread: a handle locked on one thread may be moved
// (or handed over with proper synchronisation) to another that unlocks it.
// A handle object itself is not meant for concurrent use by two threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "infra/syncx/bound.h"

namespace zelk::keylock {

class Table;
// The names of a table, shared by the table and its handles.
struct TableState;

// A caller's handle on one name. It counts as a holder of the name from New
// until UnLock, until a TryLock that answered false, or until it is destroyed.
class Handle {
 public:
  Handle(Handle&& other) noexcept;
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Unlocks a lock still held and gives up the name.
  ~Handle();

  // Waits until the name's lock is free and takes it.
  void Lock();
  // Takes the lock only if it is free. When it is not, answers false at once
  // and gives up the name (the handle then holds nothing; a later Lock or
  // TryLock takes the name again).
  bool TryLock();
  // Releases the lock, then gives up the name. Releasing a lock the handle
  // does not hold is logged and ignored, so it can never free another
  // holder's lock.
  void UnLock();

  const std::string& Key() const { return key_; }
  bool Holding() const { return state_ == State::Locked; }

 private:
  friend class Table;
  friend struct TableState;
  struct Entry;
  enum class State { Referenced, Locked, Released };
  Handle(std::shared_ptr<TableState> table, std::string key, std::shared_ptr<Entry> entry);
  void Reacquire();
  void Drop() noexcept;

  std::shared_ptr<TableState> table_;
  std::string key_;
  std::shared_ptr<Entry> entry_;
  State state_;
};

// Callers elsewhere know a handle as a named "Lock".
using Lock = Handle;

// A table of named locks. The package functions below use the bound one;
// tests may make their own. A handle keeps the names it shares with its
// table, so it may still be released once the table is gone (a job the exit
// left running past its bound). Thread-safe.
class Table {
 public:
  Table();
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Counts one more holder of `name` and returns its handle; never waits.
  Handle New(std::string name);

  // Names currently in the table.
  std::size_t Size() const;
  // Handles of `name` not yet given up (0 when the name is not in the table).
  std::int64_t HolderCount(const std::string& name) const;

 private:
  std::shared_ptr<TableState> state_;
};

// The table the functions below reach: the one bound now. Its owner (the
// process object, the main of every other program) binds it for as long as
// anything may lock a name.
using TableBinding = syncx::Bound<Table>::Binding;
TableBinding BindTable(Table& table);

// A table and its binding, as a program's main keeps them.
using BoundTable = syncx::BoundObject<Table, BindTable>;

// The bound table. Reaching it with none bound is a fault of the program
// (its main binds none): logged, and the program aborts, rather than handing
// out locks that exclude nobody.
Table& Default();

// New on the bound table.
Handle New(std::string name);
// New and Lock in one step: the returned handle holds the lock.
Handle LockNamed(std::string name);

}  // namespace zelk::keylock
