// The log of a pool's commits: which tables each changed, and the keys of
// the rows it changed, numbered as they enter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelk::db {

// A table whose changed rows a commit notes by the value of one column (the
// old value and the new one when a row changes), so that a reader can ask
// which keys the commits since it read have touched.
struct RowKey {
  std::string table;
  std::string column;
};

// The commits of the connections that report to it (a pool's), numbered in
// the order they begin to commit. A commit enters before any reader can see
// its rows and is closed once done, committed or not. Thread-safe.
//
// Of a table it answers the number of the last commit that changed it: a
// reader that takes that number for the tables it reads while none of their
// commits is open (StableOf) has read every commit to them so far, and while
// the number stays the same no commit has changed them since.
//
// It also logs the recent commits with the keys of the rows they changed in
// the keyed tables: every commit that a read starting after Mark() cannot see
// is numbered after it, so a reader that keeps what it read with that mark
// can later ask which keys have changed since (KeysSince).
class TableChanges {
 public:
  // Stands for every table: a statement changed rows that the row hook did
  // not name (a DELETE without WHERE empties its table in one step).
  static constexpr std::string_view kAnyTable = "*";

  explicit TableChanges(std::vector<RowKey> keys = {}) : keys_(std::move(keys)) {}
  // The number of the last commit that changed `table` (or rows the hooks
  // could not name); 0 when none has.
  std::uint64_t Of(std::string_view table) const;
  // The largest Of `tables`.
  std::uint64_t LastOf(const std::vector<std::string_view>& tables) const;
  // LastOf `tables`; none while a commit that changed one of them is open.
  std::optional<std::uint64_t> StableOf(const std::vector<std::string_view>& tables) const;

  const std::vector<RowKey>& Keys() const { return keys_; }

  struct Commit {
    std::vector<std::string> tables;   // every table it changed
    std::vector<std::string> unkeyed;  // of those, the ones whose keys it did not note
    std::vector<std::string> keys;     // of its changed rows in keyed tables
  };
  // Logs a commit that is about to be seen; answers its number, to Close once
  // it is done (committed or not).
  std::uint64_t Enter(Commit commit);
  void Close(std::uint64_t number);
  // Adds a table, changed without its keys, to an open commit: rows its
  // statement changed that the hooks saw only once it was done.
  void Widen(std::uint64_t number, const std::string& table);
  // Every commit that a read starting after this call cannot see has a
  // larger number.
  std::uint64_t Mark() const;
  // The keys (sorted, once each) of the rows changed by the commits numbered
  // after `mark` that changed any of `tables`; none when such a commit
  // changed one of them without noting keys, when the log no longer reaches
  // back to `mark`, or when there are more than `most` keys. With
  // `changedTables`, also which of `tables` those commits changed (sorted).
  std::optional<std::vector<std::string>> KeysSince(std::uint64_t mark, const std::vector<std::string_view>& tables,
                                                    std::size_t most,
                                                    std::vector<std::string>* changedTables = nullptr) const;
  // The log keeps at most this many commits and keys.
  static constexpr std::size_t kLoggedCommits = 1024;
  static constexpr std::size_t kLoggedKeys = std::size_t{1} << 14;

 private:
  std::uint64_t LastOfLocked(const std::vector<std::string_view>& tables) const;

  const std::vector<RowKey> keys_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::unordered_map<std::string, std::uint64_t> last_;  // by table
  std::deque<std::pair<std::uint64_t, Commit>> log_;     // by number
  std::size_t loggedKeys_ = 0;
  std::uint64_t entered_ = 0;                               // the last number given
  std::uint64_t floor_ = 0;                                 // the log holds every commit numbered after it
  std::map<std::uint64_t, std::vector<std::string>> open_;  // tables of the open commits
};

}  // namespace zelk::db
