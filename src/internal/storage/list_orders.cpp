#include "internal/storage/list_orders.h"

#include <algorithm>
#include <exception>
#include <numeric>
#include <type_traits>

#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"

namespace zelk::storage {

ListOrders::Order ListOrders::Find(const std::string& key, std::uint64_t changes) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.changes != changes) return nullptr;
  it->second.used = ++uses_;
  ++counts_.slices;
  return it->second.guids;
}

ListOrders::Order ListOrders::AwaitRead(const std::string& key, std::uint64_t changes, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  const auto until = Clock::now() + wait;
  for (;;) {
    auto reading = reads_.find(key);
    if (reading == reads_.end() || !reading->second.underWay) break;
    if (idle_.wait_until(lock, until) == std::cv_status::timeout) break;
  }
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.changes != changes) return nullptr;
  it->second.used = ++uses_;
  ++counts_.slices;
  ++counts_.awaited;
  return it->second.guids;
}

void ListOrders::ReadLater(const std::string& key, Reader read) {
  workerpool::Pool* pool = workerpool::WorkerPoolIfBound();
  if (pool == nullptr) return;
  {
    std::lock_guard lock(mu_);
    Reading& r = reads_[key];
    if (r.underWay || underWay_ >= kReadsAtOnce || Clock::now() < r.notBefore) return;
    r.underWay = true;
    ++underWay_;
  }
  auto job = [this, key, read = std::move(read)] {
    const auto started = Clock::now();
    std::optional<Read> order;
    try {
      order = read();
    } catch (const std::exception& e) {
      zlog::Error("read list order error : {}", e.what());
    }
    Done(key, std::move(order), Clock::now() - started);
  };
  if (!pool->Submit(job)) Done(key, std::nullopt, {});
}

void ListOrders::Done(const std::string& key, std::optional<Read> read, Clock::duration took) {
  Entry entry;
  if (read) {
    // Sorted here, off the lock: a large list's guids take milliseconds.
    auto guids = std::make_shared<const std::vector<std::string>>(std::move(read->guids));
    std::vector<std::uint32_t> byGuid(guids->size());
    std::iota(byGuid.begin(), byGuid.end(), std::uint32_t{0});
    std::sort(byGuid.begin(), byGuid.end(),
              [&](std::uint32_t a, std::uint32_t b) { return (*guids)[a] < (*guids)[b]; });
    entry = Entry{.guids = std::move(guids),
                  .byGuid = std::make_shared<const std::vector<std::uint32_t>>(std::move(byGuid)),
                  .changes = read->changes,
                  .mark = read->mark,
                  .countKey = std::move(read->countKey),
                  .used = 0};
  }
  std::lock_guard lock(mu_);
  Reading& r = reads_[key];
  r.underWay = false;
  r.notBefore = Clock::now() + kReadSpacing * took;
  if (read) {
    ++counts_.wholeReads;
    KeepLocked(key, std::move(entry));
  }
  // The spacing of keys read long ago no longer holds anything back.
  if (reads_.size() > 4 * kKept) {
    const auto now = Clock::now();
    std::erase_if(reads_, [&](const auto& e) { return !e.second.underWay && e.second.notBefore <= now; });
  }
  --underWay_;
  idle_.notify_all();
}

void ListOrders::KeepLocked(const std::string& key, Entry entry) {
  if (!entries_.contains(key) && entries_.size() >= kKept) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    entries_.erase(oldest);
  }
  entry.used = ++uses_;
  entries_[key] = std::move(entry);
}

std::optional<ListOrders::Members> ListOrders::MembersOf(const std::string& countKey) const {
  std::lock_guard lock(mu_);
  const Entry* latest = nullptr;
  for (const auto& [key, entry] : entries_) {
    if (entry.countKey == countKey && entry.byGuid && (latest == nullptr || entry.mark > latest->mark)) {
      latest = &entry;
    }
  }
  if (latest == nullptr) return std::nullopt;
  return Members{.guids = latest->guids, .byGuid = latest->byGuid, .mark = latest->mark};
}

std::int64_t ListOrders::Members::CountOf(const std::vector<std::string>& keys) const {
  std::int64_t n = 0;
  for (const std::string& key : keys) {
    n += std::binary_search(byGuid->begin(), byGuid->end(), key, [&](const auto& a, const auto& b) {
      if constexpr (std::is_same_v<std::decay_t<decltype(a)>, std::string>) {
        return a < (*guids)[b];
      } else {
        return (*guids)[a] < b;
      }
    });
  }
  return n;
}

void ListOrders::NoteCountFromChanges() {
  std::lock_guard lock(mu_);
  ++counts_.countsFromChanges;
}

std::variant<std::int64_t, ListOrders::CountTurn> ListOrders::CountOf(const std::string& key, std::uint64_t changes) {
  std::unique_lock lock(mu_);
  const auto until = Clock::now() + kCountWait;
  for (;;) {
    auto kept = keptCounts_.find(key);
    if (kept != keptCounts_.end() && kept->second.changes == changes) return kept->second.count;
    auto under = counting_.find(key);
    if (under == counting_.end()) {
      counting_.emplace(key, changes);
      ++counts_.countTurns;
      return CountTurn(this, key, changes, true);
    }
    // Counted at other changes, or for too long: counted here too.
    if (under->second != changes || counted_.wait_until(lock, until) == std::cv_status::timeout) {
      ++counts_.countTurns;
      return CountTurn(this, key, changes, false);
    }
  }
}

void ListOrders::KeepCount(const std::string& key, std::uint64_t changes, std::int64_t count) {
  std::lock_guard lock(mu_);
  KeepCountLocked(key, changes, count);
}

void ListOrders::KeepCountLocked(const std::string& key, std::uint64_t changes, std::int64_t count) {
  // Counts are few and small; those of lists no longer asked go in a batch.
  if (keptCounts_.size() >= 4 * kKept && !keptCounts_.contains(key)) keptCounts_.clear();
  keptCounts_[key] = Count{count, changes};
}

void ListOrders::EndTurn(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    counting_.erase(key);
  }
  counted_.notify_all();
}

ListOrders::CountTurn::CountTurn(CountTurn&& other) noexcept
    : orders_(std::exchange(other.orders_, nullptr)),
      key_(std::move(other.key_)),
      changes_(other.changes_),
      claimed_(std::exchange(other.claimed_, false)) {}

ListOrders::CountTurn::~CountTurn() {
  if (orders_ != nullptr && claimed_) orders_->EndTurn(key_);
}

void ListOrders::CountTurn::Keep(std::int64_t count) {
  if (orders_ == nullptr) return;
  {
    std::lock_guard lock(orders_->mu_);
    orders_->KeepCountLocked(key_, changes_, count);
    if (claimed_) orders_->counting_.erase(key_);
  }
  if (claimed_) orders_->counted_.notify_all();
  claimed_ = false;
}

void ListOrders::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return underWay_ == 0; });
}

ListOrders::Counts ListOrders::Stats() const {
  std::lock_guard lock(mu_);
  return counts_;
}

}  // namespace zelk::storage
