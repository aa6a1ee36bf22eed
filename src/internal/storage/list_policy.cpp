/*
 * Answers two questions about a list: whether its order is worth reading whole, and whether
 * placing items into that order costs more than a fresh page. Askings pass through a sliding
 * window of key hashes, while the noting calls overwrite one pair of costs per key that the
 * comparison later reads. One mutex guards the window, the counter and the costs.
 */
#include "internal/storage/list_policy.h"

#include <utility>

namespace zelk::storage {

ListPolicy::ListPolicy(PlacingDearer dearer, Serves serves) : dearer_(std::move(dearer)), serves_(std::move(serves)) {}

bool ListPolicy::AskedAgain(const std::string& key, bool kept) {
  if (kept) return true;
  const std::size_t hash = std::hash<std::string>{}(key);
  std::lock_guard lock(mu_);
  const bool again = askedSet_.contains(hash);
  asked_.push_back(hash);
  askedSet_.insert(hash);
  if (asked_.size() > kAsked) {
    // Erases by iterator to drop a single copy: erasing by value would also forget later askings
    // still queued in asked_.
    askedSet_.erase(askedSet_.find(asked_.front()));
    asked_.pop_front();
  }
  if (!again) ++notAdmitted_;
  return again;
}

std::uint64_t ListPolicy::NotAdmitted() const {
  std::lock_guard lock(mu_);
  return notAdmitted_;
}

void ListPolicy::NotePageRead(const std::string& key, const ListOrders::PageRead& read) {
  if (read.rows == 0) return;
  std::lock_guard lock(mu_);
  costs_[key].pageRow = read.took / static_cast<double>(read.rows);
  PruneLocked();
}

void ListPolicy::NotePlacing(const std::string& key, std::chrono::steady_clock::duration took, std::size_t placed) {
  if (placed == 0) return;
  std::lock_guard lock(mu_);
  costs_[key].placingEach = took / static_cast<double>(placed);
}

bool ListPolicy::PlacingDearerThanPage(const std::string& key, std::size_t placing, std::size_t rows) const {
  if (dearer_) return dearer_(placing, rows);
  std::lock_guard lock(mu_);
  auto c = costs_.find(key);
  if (c == costs_.end()) return false;
  const Costs& m = c->second;
  // At 0.1 ms an item and 10 us a row, 21 items (2.1 ms) outweigh 200 rows (2 ms).
  return m.pageRow.count() > 0 && m.placingEach.count() > 0 &&
         m.placingEach * static_cast<double>(placing) > m.pageRow * static_cast<double>(rows);
}

void ListPolicy::PruneLocked() {
  // What was measured of lists neither kept nor read lately no longer serves.
  if (serves_ && costs_.size() > 4 * ListOrders::kMostKept) {
    std::erase_if(costs_, [&](const auto& e) { return !serves_(e.first); });
  }
}

}  // namespace zelk::storage
