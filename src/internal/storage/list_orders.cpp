#include "internal/storage/list_orders.h"

#include <algorithm>
#include <exception>
#include <functional>

#include "infra/zlog/zlog.h"

namespace zelk::storage {

namespace {

// A node of a hash set of ids as the allocator hands it out: the id, the
// next node, the hash.
constexpr std::size_t kIdNodeBytes = 32;

// A table of ids (of more than kIdsFloor) holding more than this many times
// the ids still in use is replaced by a new one: the guids of titles deleted,
// and of lists no longer kept, keep their ids until then.
constexpr std::size_t kIdsSlack = 2;
constexpr std::size_t kIdsFloor = 4096;

}  // namespace

std::vector<std::uint32_t> GuidIds::IdsOf(const std::vector<std::string>& guids) {
  std::vector<std::uint32_t> out;
  out.reserve(guids.size());
  std::lock_guard lock(mu_);
  for (const std::string& guid : guids) {
    auto it = index_.find(std::string_view(guid));
    if (it == index_.end()) {
      const auto id = static_cast<std::uint32_t>(starts_.size() - 1);
      chars_ += guid;
      starts_.push_back(static_cast<std::uint32_t>(chars_.size()));
      it = index_.insert(id).first;
    }
    out.push_back(*it);
  }
  return out;
}

std::optional<std::uint32_t> GuidIds::Find(std::string_view guid) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(guid);
  if (it == index_.end()) return std::nullopt;
  return *it;
}

std::vector<std::string> GuidIds::GuidsOf(const std::uint32_t* ids, std::size_t n) const {
  std::vector<std::string> out;
  out.reserve(n);
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(At(ids[i]));
  return out;
}

std::size_t GuidIds::Size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

std::size_t GuidIds::Bytes() const {
  std::lock_guard lock(mu_);
  return sizeof(GuidIds) + chars_.capacity() + starts_.capacity() * sizeof(std::uint32_t) +
         index_.size() * kIdNodeBytes + index_.bucket_count() * sizeof(void*);
}

ListOrders::ListOrders(OrderReads::TimeSource now) : ids_(std::make_shared<GuidIds>()), reads_(std::move(now)) {}

ListOrders::Kept::Kept(std::shared_ptr<GuidIds> ids, std::vector<std::uint32_t> order)
    : ids_(std::move(ids)), order_(std::move(order)) {
  std::uint32_t most = 0;
  for (std::uint32_t id : order_) most = std::max(most, id);
  member_.assign(order_.empty() ? 0 : std::size_t{most} + 1, false);
  for (std::uint32_t id : order_) member_[id] = true;
}

std::vector<std::string> ListOrders::Kept::Guids(std::size_t from, std::size_t to) const {
  to = std::min(to, order_.size());
  from = std::min(from, to);
  return ids_->GuidsOf(order_.data() + from, to - from);
}

std::vector<std::string> ListOrders::Kept::GuidsAt(const std::vector<std::size_t>& positions) const {
  std::vector<std::uint32_t> ids;
  ids.reserve(positions.size());
  for (std::size_t at : positions) ids.push_back(order_.at(at));
  return ids_->GuidsOf(ids.data(), ids.size());
}

ListOrders::Order ListOrders::Kept::With(const std::vector<std::string>& guids,
                                         const std::vector<std::size_t>& at) const {
  const std::vector<std::uint32_t> added = ids_->IdsOf(guids);
  std::vector<std::uint32_t> order;
  order.reserve(order_.size() + added.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i <= order_.size(); ++i) {
    for (; next < added.size() && at[next] <= i; ++next) order.push_back(added[next]);
    if (i < order_.size()) order.push_back(order_[i]);
  }
  return std::make_shared<const Kept>(ids_, std::move(order));
}

std::int64_t ListOrders::Kept::CountOf(const std::vector<std::string>& keys) const {
  std::int64_t n = 0;
  for (const std::string& key : keys) {
    const auto id = ids_->Find(key);
    n += id && *id < member_.size() && member_[*id];
  }
  return n;
}

bool ListOrders::Kept::Holds(std::string_view guid) const {
  const auto id = ids_->Find(guid);
  return id && *id < member_.size() && member_[*id];
}

ListOrders::Order ListOrders::Kept::Without(const std::vector<std::string>& guids) const {
  std::vector<bool> gone(member_.size(), false);
  for (const std::string& guid : guids) {
    const auto id = ids_->Find(guid);
    if (id && *id < gone.size()) gone[*id] = true;
  }
  std::vector<std::uint32_t> order;
  order.reserve(order_.size());
  for (std::uint32_t id : order_) {
    if (!gone[id]) order.push_back(id);
  }
  return std::make_shared<const Kept>(ids_, std::move(order));
}

std::size_t ListOrders::Kept::Bytes() const {
  return sizeof(Kept) + order_.capacity() * sizeof(std::uint32_t) + member_.capacity() / 8;
}

ListOrders::Order ListOrders::Find(const std::string& key, std::uint64_t changes) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.changes != changes) return nullptr;
  it->second.used = ++uses_;
  ++counts_.slices;
  return it->second.guids;
}

ListOrders::Order ListOrders::AwaitRead(const std::string& key, std::uint64_t changes, std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  {
    std::lock_guard lock(mu_);
    if (auto r = readings_.find(key); r != readings_.end() && r->second.page.count() > 0 &&
                                      r->second.whole > r->second.page && reads_.UnderWay(key)) {
      ++counts_.waitsSkipped;
      return nullptr;
    }
  }
  reads_.Await(key, until);
  std::lock_guard lock(mu_);
  return AwaitedLocked(key, changes);
}

ListOrders::Order ListOrders::AwaitedLocked(const std::string& key, std::uint64_t changes) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.changes != changes) return nullptr;
  it->second.used = ++uses_;
  ++counts_.slices;
  ++counts_.awaited;
  return it->second.guids;
}

ListOrders::Order ListOrders::Awaited(const std::string& key, std::uint64_t changes) {
  std::lock_guard lock(mu_);
  return AwaitedLocked(key, changes);
}

void ListOrders::NotePageRead(const std::string& key, PageRead read) {
  std::lock_guard lock(mu_);
  Reading& r = readings_[key];
  if (read.deep) r.page = read.took;
  PruneReadingsLocked();
}

bool ListOrders::PlaceLater(const std::string& key, std::function<void()> place) {
  // Scheduled under a name of its own: a placing is spaced after the last
  // placing of the order, not after its last whole read.
  if (reads_.ReadLater(key + "\x1eplacing", std::move(place)) == OrderReads::Asked::kRefused) return false;
  std::lock_guard lock(mu_);
  ++counts_.placedLater;
  return true;
}

std::optional<ListOrders::Stale> ListOrders::StaleOf(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return Stale{.guids = it->second.guids, .changes = it->second.changes, .mark = it->second.mark};
}

void ListOrders::KeepPatched(const std::string& key, const Order& from, Order order, std::uint64_t changes,
                             std::uint64_t mark, std::size_t placed, PatchedFor patchedFor) {
  std::lock_guard lock(mu_);
  ++counts_.patched;
  counts_.placed += placed;
  if (patchedFor == PatchedFor::kPage) ++counts_.slices;
  auto it = entries_.find(key);
  // Kept anew meanwhile (read whole, or brought up to date by another request).
  if (it == entries_.end() || it->second.guids != from || order->Ids() != ids_) return;
  Entry entry{.guids = std::move(order), .changes = changes, .mark = mark, .countKey = it->second.countKey, .used = 0};
  KeepLocked(key, std::move(entry));
}

void ListOrders::ReadLater(const std::string& key, Reader read) {
  reads_.ReadLater(key, [this, key, read = std::move(read)] {
    const auto started = reads_.Now();
    std::optional<Read> order;
    try {
      order = read();
    } catch (const std::exception& e) {
      zlog::Error("read list order error : {}", e.what());
    }
    Done(key, std::move(order), reads_.Now() - started);
  });
}

bool ListOrders::Keeps(const std::string& key) const {
  std::lock_guard lock(mu_);
  return entries_.contains(key);
}

bool ListOrders::Serves(const std::string& key) const {
  std::lock_guard lock(mu_);
  return entries_.contains(key) || reads_.Holds(key);
}

void ListOrders::Done(const std::string& key, std::optional<Read> read, Clock::duration took) {
  Entry entry;
  bool newIds = false;
  if (read) {
    // Given ids here, off this object's lock: a large list's guids take
    // milliseconds. The table of ids is replaced only when most of its ids
    // are used neither by the orders still kept on it nor by this one: a
    // small list never drops a large one. Their use is counted by their
    // lengths, which overstate it (the sorts of one list share their ids),
    // so a table is replaced only when surely mostly unused (meanwhile its
    // bytes count against the bound on what the orders hold).
    std::shared_ptr<GuidIds> ids;
    std::size_t used = read->guids.size();
    {
      std::lock_guard lock(mu_);
      ids = ids_;
      for (const auto& [other, kept] : entries_) {
        if (other != key) used += kept.guids->size();
      }
    }
    if (const std::size_t held = ids->Size(); held > kIdsFloor && held > kIdsSlack * used) {
      ids = std::make_shared<GuidIds>();
      newIds = true;
    }
    std::vector<std::uint32_t> order = ids->IdsOf(read->guids);
    entry = Entry{.guids = std::make_shared<const Kept>(ids, std::move(order)),
                  .changes = read->changes,
                  .mark = read->mark,
                  .countKey = std::move(read->countKey),
                  .used = 0};
  }
  std::lock_guard lock(mu_);
  if (read) {
    readings_[key].whole = took;
    ++counts_.wholeReads;
    // The orders on a replaced table of ids go with it; one given ids from a
    // table replaced meanwhile is not kept.
    if (newIds) {
      ids_ = entry.guids->Ids();
      counts_.evicted += entries_.size();
      entries_.clear();
      entryBytes_ = 0;
    }
    // An order brought up to date meanwhile, past what this read saw, stays.
    auto kept = entries_.find(key);
    const bool newer = kept != entries_.end() && kept->second.changes != kNotCurrent &&
                       (entry.changes == kNotCurrent || kept->second.changes > entry.changes);
    if (entry.guids->Ids() == ids_ && !newer) KeepLocked(key, std::move(entry));
  }
  PruneReadingsLocked();
}

void ListOrders::PruneReadingsLocked() {
  // What was measured of lists neither kept nor read lately no longer serves.
  if (readings_.size() > 4 * kMostKept) {
    std::erase_if(readings_, [&](const auto& e) { return !entries_.contains(e.first) && !reads_.Holds(e.first); });
  }
}

std::size_t ListOrders::BytesLocked() const {
  std::size_t counts = 0;
  for (const auto& [key, count] : keptCounts_) counts += key.size() + sizeof(Count) + kIdNodeBytes;
  return entryBytes_ + ids_->Bytes() + counts;
}

void ListOrders::KeepLocked(const std::string& key, Entry entry) {
  if (auto old = entries_.find(key); old != entries_.end()) {
    entryBytes_ -= old->second.guids->Bytes() + old->first.size();
    entries_.erase(old);
  }
  const std::size_t bytes = entry.guids->Bytes() + key.size();
  // The least recently used go first, until the new order fits.
  while (!entries_.empty() && (entries_.size() >= kMostKept || BytesLocked() + bytes > kKeptBytes)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    entryBytes_ -= oldest->second.guids->Bytes() + oldest->first.size();
    entries_.erase(oldest);
    ++counts_.evicted;
  }
  // One order larger than the whole budget (with the ids of a very large
  // catalogue) is kept alone: the list asked last is still served.
  entry.used = ++uses_;
  entryBytes_ += bytes;
  entries_[key] = std::move(entry);
}

std::optional<ListOrders::Members> ListOrders::MembersOf(const std::string& countKey, std::uint64_t mark) const {
  std::lock_guard lock(mu_);
  const Entry* latest = nullptr;
  for (const auto& [key, entry] : entries_) {
    if (entry.countKey == countKey && entry.mark <= mark && (latest == nullptr || entry.mark > latest->mark)) {
      latest = &entry;
    }
  }
  if (latest == nullptr) return std::nullopt;
  return Members{.guids = latest->guids, .mark = latest->mark};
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
  // Counts are small; those of lists no longer asked go in a batch.
  if (keptCounts_.size() >= 4 * kMostKept && !keptCounts_.contains(key)) keptCounts_.clear();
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

ListOrders::Counts ListOrders::Stats() const {
  std::lock_guard lock(mu_);
  Counts out = counts_;
  out.kept = entries_.size();
  out.keptBytes = BytesLocked();
  return out;
}

}  // namespace zelk::storage
