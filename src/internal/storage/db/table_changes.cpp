/*
 * Numbers commits as they enter and answers, per table, which was the last to change it. A commit
 * passes through Enter, perhaps Widen, then Close; in between it counts as open, which holds back
 * StableOf and Mark. A bounded log of recent commits lets KeysSince tell a reader which row keys
 * were touched after its mark. One mutex guards all of the changing state.
 */
#include "internal/storage/db/table_changes.h"

#include <algorithm>

namespace zelk::db {

std::uint64_t TableChanges::Of(std::string_view table) const {
  return LastOf({table});
}

namespace {

// Whether `table` stands for one of `tables`.
bool NamesTable(const std::vector<std::string_view>& tables, std::string_view table) {
  // The wildcard is matched on the recorded side: a commit logged under "*" counts as a change to
  // whatever tables the reader asks about.
  return table == TableChanges::kAnyTable || std::find(tables.begin(), tables.end(), table) != tables.end();
}

}  // namespace

std::uint64_t TableChanges::LastOf(const std::vector<std::string_view>& tables) const {
  std::lock_guard lock(mu_);
  return LastOfLocked(tables);
}

// The caller must hold mu_. It is split from LastOf so that StableOf can check the open commits
// and read the number under a single lock; std::mutex cannot be locked twice by one thread.
std::uint64_t TableChanges::LastOfLocked(const std::vector<std::string_view>& tables) const {
  std::uint64_t last = 0;
  for (const auto& [table, number] : last_) {
    if (NamesTable(tables, table)) last = std::max(last, number);
  }
  return last;
}

std::optional<std::uint64_t> TableChanges::StableOf(const std::vector<std::string_view>& tables) const {
  std::lock_guard lock(mu_);
  for (const auto& [number, changed] : open_) {
    if (std::any_of(changed.begin(), changed.end(), [&](const std::string& t) { return NamesTable(tables, t); })) {
      return std::nullopt;
    }
  }
  return LastOfLocked(tables);
}

std::uint64_t TableChanges::Enter(Commit commit) {
  // Keys are sorted and made unique before the lock is taken, which keeps that work out of the
  // critical section.
  std::sort(commit.keys.begin(), commit.keys.end());
  commit.keys.erase(std::unique(commit.keys.begin(), commit.keys.end()), commit.keys.end());
  std::lock_guard lock(mu_);
  const std::uint64_t number = ++entered_;
  for (const std::string& table : commit.tables) last_[table] = number;
  // The table list is copied here because the commit itself is moved into the log below.
  open_.emplace(number, commit.tables);
  loggedKeys_ += commit.keys.size();
  log_.emplace_back(number, std::move(commit));
  // The oldest commits go first, and floor_ remembers the last one dropped. A single commit with
  // 20000 keys exceeds the limit of 16384 and drops itself too, leaving an empty log and floor_ at
  // its own number.
  while (log_.size() > kLoggedCommits || loggedKeys_ > kLoggedKeys) {
    floor_ = log_.front().first;
    loggedKeys_ -= log_.front().second.keys.size();
    log_.pop_front();
  }
  return number;
}

void TableChanges::Widen(std::uint64_t number, const std::string& table) {
  std::lock_guard lock(mu_);
  // A later commit may have changed the table already: if it stands at 9, widening commit 7 must
  // leave it at 9.
  last_[table] = std::max(last_[table], number);
  if (auto open = open_.find(number); open != open_.end()) open->second.push_back(table);
  for (auto& [logged, commit] : log_) {
    if (logged != number) continue;
    commit.tables.push_back(table);
    // Listing the table as unkeyed makes KeysSince answer none for it rather than return a list
    // that lacks these rows.
    commit.unkeyed.push_back(table);
  }
}

void TableChanges::Close(std::uint64_t number) {
  std::lock_guard lock(mu_);
  // Only the open entry goes. The table numbers and the log stay, so a commit that failed still
  // counts as a change.
  open_.erase(number);
}

std::uint64_t TableChanges::Mark() const {
  std::lock_guard lock(mu_);
  // The map is ordered, so its first entry is the oldest open commit. With 7 entered and 5 and 6
  // still open the mark is 4, which leaves both of them after it.
  return open_.empty() ? entered_ : open_.begin()->first - 1;
}

std::optional<std::vector<std::string>> TableChanges::KeysSince(std::uint64_t mark,
                                                                const std::vector<std::string_view>& tables,
                                                                std::size_t most,
                                                                std::vector<std::string>* changedTables) const {
  auto namesAny = [&](const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return NamesTable(tables, name); });
  };
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    // Commits up to floor_ have left the log, so an older mark can no longer be answered in full.
    // A mark equal to floor_ still can.
    if (mark < floor_) return std::nullopt;
    for (const auto& [number, commit] : log_) {
      if (number <= mark || !namesAny(commit.tables)) continue;
      if (namesAny(commit.unkeyed)) return std::nullopt;
      keys.insert(keys.end(), commit.keys.begin(), commit.keys.end());
      if (keys.size() > most) break;
      if (changedTables == nullptr) continue;
      for (const std::string& table : commit.tables) {
        if (NamesTable(tables, table)) changedTables->push_back(table);
      }
    }
  }
  if (changedTables != nullptr) {
    std::sort(changedTables->begin(), changedTables->end());
    changedTables->erase(std::unique(changedTables->begin(), changedTables->end()), changedTables->end());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.size() > most) return std::nullopt;
  return keys;
}

}  // namespace zelk::db
