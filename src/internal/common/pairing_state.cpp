/*
 * Keeps two maps, each behind its own mutex: scan sessions by library and replacement counts by
 * item. A session lives from the first Begin to the matching last End; without one, TookOver and
 * Vacated do nothing and Keep answers false. Ending a replacement also asks storage whether rows
 * are left.
 */
#include "internal/common/pairing_state.h"

#include <utility>

namespace zelk::common {

bool ScanSessions::Begin(const std::string& library, Drop drop) {
  std::lock_guard lock(mu_);
  // An empty drop leaves the one handed in before.
  if (drop) drop_ = std::move(drop);
  return ++by_[library].scans == 1;
}

void ScanSessions::TookOver(const std::string& library) {
  std::lock_guard lock(mu_);
  if (const auto it = by_.find(library); it != by_.end()) it->second.tookOver = true;
}

std::optional<ScanSessions::Drop> ScanSessions::End(const std::string& library) {
  std::lock_guard lock(mu_);
  const auto it = by_.find(library);
  // With two scans open, the first End counts 2 down to 1 and yields nothing; the second erases
  // the session.
  if (it == by_.end() || --it->second.scans > 0) return std::nullopt;
  by_.erase(it);
  return drop_;
}

bool ScanSessions::Open(const std::string& library) const {
  std::lock_guard lock(mu_);
  return by_.contains(library);
}

bool ScanSessions::Keep(const std::string& library, const Drop& drop) {
  std::lock_guard lock(mu_);
  const auto it = by_.find(library);
  if (it == by_.end()) return false;
  if (!drop_) drop_ = drop;
  return true;
}

void ScanSessions::Vacated(const std::string& library, const std::string& path) {
  std::lock_guard lock(mu_);
  if (const auto it = by_.find(library); it != by_.end()) it->second.vacated.insert(path);
}

bool ScanSessions::IsVacated(const std::string& library, const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto it = by_.find(library);
  return it != by_.end() && (it->second.tookOver || it->second.vacated.contains(path));
}

void ReplacementsUnderWay::Begin(const std::string& itemGuid) {
  std::lock_guard lock(mu_);
  ++counts_[itemGuid];
}

bool ReplacementsUnderWay::EndEmptied(const std::string& itemGuid) {
  std::lock_guard lock(mu_);
  // An item without a count goes straight to the row check.
  if (const auto it = counts_.find(itemGuid); it != counts_.end()) {
    if (--it->second > 0) return false;
    counts_.erase(it);
  }
  // A count that fails answers false, so the item stays.
  const auto left = storage::CountWithKeptByItemGuid(itemGuid);
  return left && *left == 0;
}

}  // namespace zelk::common
