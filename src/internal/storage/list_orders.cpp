#include "internal/storage/list_orders.h"

#include <exception>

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
  std::lock_guard lock(mu_);
  Reading& r = reads_[key];
  r.underWay = false;
  r.notBefore = Clock::now() + kReadSpacing * took;
  if (read) {
    ++counts_.wholeReads;
    KeepLocked(key, read->changes, std::make_shared<const std::vector<std::string>>(std::move(read->guids)));
  }
  // The spacing of keys read long ago no longer holds anything back.
  if (reads_.size() > 4 * kKept) {
    const auto now = Clock::now();
    std::erase_if(reads_, [&](const auto& e) { return !e.second.underWay && e.second.notBefore <= now; });
  }
  --underWay_;
  idle_.notify_all();
}

void ListOrders::KeepLocked(const std::string& key, std::uint64_t changes, Order guids) {
  if (!entries_.contains(key) && entries_.size() >= kKept) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    entries_.erase(oldest);
  }
  entries_[key] = Entry{std::move(guids), changes, ++uses_};
}

std::optional<std::int64_t> ListOrders::FindCount(const std::string& key, std::uint64_t changes) {
  std::lock_guard lock(mu_);
  auto it = keptCounts_.find(key);
  if (it == keptCounts_.end() || it->second.changes != changes) return std::nullopt;
  return it->second.count;
}

void ListOrders::KeepCount(const std::string& key, std::uint64_t changes, std::int64_t count) {
  std::lock_guard lock(mu_);
  // Counts are few and small; those of lists no longer asked go in a batch.
  if (keptCounts_.size() >= 4 * kKept && !keptCounts_.contains(key)) keptCounts_.clear();
  keptCounts_[key] = Count{count, changes};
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
