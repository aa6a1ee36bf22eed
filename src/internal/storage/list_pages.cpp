#include "internal/storage/list_pages.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "infra/zlog/zlog.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/db/pool.h"
#include "internal/storage/internal.h"
#include "internal/storage/kit.h"
#include "internal/storage/list_orders.h"
#include "internal/storage/list_placing.h"
#include "internal/storage/list_policy.h"
#include "internal/storage/list_statement.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

// Any read of a table: a read transaction's snapshot begins at the first.
constexpr db::Sql kBeginSnapshot = "SELECT count(*) FROM mediadb_config";

// Tables a list reads only to filter its items, never to sort them (the lists
// sort by the item's own columns): a commit to them alone moves no member
// from its place in a kept order.
bool OnlyFilterTables(const std::vector<std::string>& tables) {
  return std::all_of(tables.begin(), tables.end(), [](const std::string& t) { return t == "item_user_play"; });
}

// The number of the last commit to the catalogue tables `sql` reads: while it
// stays the same, no commit has changed which rows it selects or their order.
// A progress report, say, commits to the play records alone and moves only
// the lists that filter by them.
std::uint64_t LastChangeRead(const db::Pool& pool, std::string_view sql) {
  return pool.LastChangeOf(tables::ReadBy(sql));
}

// The same, taken before a read whose result is to be kept under it: none
// while a commit to those tables is under way, which the read may or may not
// see (kept under the number, it would be taken for current once done).
std::optional<std::uint64_t> StableChangeRead(const db::Pool& pool, std::string_view sql) {
  return pool.StableChangeOf(tables::ReadBy(sql));
}

// The key a list's kept order goes by: its statement and every argument.
std::string OrderKey(const db::Select::Built& built) {
  std::string key = built.sql.Text();
  auto add = [&](const db::Value& v) {
    key += '\x1f';
    key += std::to_string(v.index());
    key += ':';
    if (const auto* i = std::get_if<std::int64_t>(&v))
      key += std::to_string(*i);
    else if (const auto* d = std::get_if<double>(&v))
      key += std::to_string(*d);
    else if (const auto* t = std::get_if<std::string>(&v))
      key += *t;
  };
  for (const auto& arg : built.args) {
    if (const auto* v = std::get_if<db::Value>(&arg)) {
      add(*v);
    } else {
      key += "\x1f[";
      for (const auto& item : std::get<db::List>(arg).items) add(item);
      key += ']';
    }
  }
  return key;
}

// Pages at least this far into a list wait for a whole read of its order
// under way rather than read the rows before them afresh.
constexpr std::size_t kAwaitOffset = 1000;

// Changed keys past which a list is counted whole again.
constexpr std::size_t kMostChangedKeys = 4096;

// Statements kept beside their keys past which those of lists no longer kept
// go.
constexpr std::size_t kMostStatements = 2 * ListOrders::kMostKept;

// Where a page lies in its list, worked out once: the rows before it, and
// the row after its last (how far into the list a fresh read of it reads),
// saturating instead of overflowing. A page size of 0 or less asks for the
// whole list.
struct PageSpan {
  std::size_t offset = 0;
  std::size_t end = 0;  // 0: the whole list

  static PageSpan Of(const SqlLimitReq& limit) {
    if (limit.PageSize <= 0) return {};
    const auto size = static_cast<std::uint64_t>(limit.PageSize);
    const auto before = static_cast<std::uint64_t>(std::max<std::int64_t>(limit.Page, 1) - 1);
    const std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - size;
    const std::uint64_t offset = before > most / size ? most : before * size;
    return {static_cast<std::size_t>(offset), static_cast<std::size_t>(offset + size)};
  }
  // A page far into the list costs every row before it to read afresh.
  bool Deep() const { return offset >= kAwaitOffset; }
  ItemguidPage Slice(const ListOrders::Kept& order) const {
    const std::size_t n = order.size();
    return {.Guids = order.Guids(std::min(offset, n), end == 0 ? n : std::min(end, n)),
            .Total = static_cast<std::int64_t>(n)};
  }
};

const std::function<void()> kNoHook;

void RunHook(const std::function<void()>& hook) {
  if (hook) hook();
}

// What a read kept under its list's version is current at: the pool's change
// mark taken before it, and for each statement it was asked for, the version
// of that statement's tables, or none when the read may hold a commit that
// version does not (see ReadAtVersion).
struct ReadAt {
  std::uint64_t mark = 0;
  std::vector<std::optional<std::uint64_t>> versions;
};

// The version rule of whatever a list's read keeps (ListOrders): takes each
// of `sqls`' stable version (none while a commit to its tables is open, which
// the read may or may not see) and the pool's change mark, runs `taken`,
// begins a read transaction and runs `first`, the read's first step (SQLite's
// snapshot begins there), then takes the versions again: one that has moved
// meanwhile is none, as a commit that entered in between may be in what was
// read. Runs `checked`, and answers `rest`, which goes on in the same
// transaction with the versions the read is current at. None when the
// transaction cannot begin or `first` fails.
template <typename Result>
std::optional<Result> ReadAtVersion(db::Pool& pool, std::initializer_list<std::string_view> sqls,
                                    const std::function<void()>& taken, const std::function<void()>& checked,
                                    const std::function<bool(db::Conn&)>& first,
                                    const std::function<std::optional<Result>(db::Conn&, const ReadAt&)>& rest) {
  ReadAt at;
  for (std::string_view sql : sqls) at.versions.push_back(StableChangeRead(pool, sql));
  at.mark = pool.ChangeMark();
  RunHook(taken);
  auto tx = db::Tx::Begin(pool, db::TxMode::Deferred);
  if (!tx) {
    zlog::Error("begin list read error : {}", tx.error().Text());
    return std::nullopt;
  }
  if (!first(tx->conn())) return std::nullopt;
  std::size_t i = 0;
  for (std::string_view sql : sqls) {
    auto& version = at.versions[i++];
    if (version && LastChangeRead(pool, sql) != *version) version.reset();
  }
  RunHook(checked);
  return rest(tx->conn(), at);
}

// Restricts a list's statement (its tags looked up by item) to the items a
// commit changed, read first: otherwise the planner may walk a filter's items
// (a genre's thousands) or a sort's index to find the few.
void RestrictToChanged(db::Select& list, const std::vector<std::string>& changed) {
  list.DrivenBy("json_each(?) AS changed", {ToList(changed)}).Where("item.guid = changed.value");
}

// The count of `list` in the read under way on `conn`, from the members an
// order of it last read and the items the commits since then changed: those
// members less the changed items among them, plus the changed items that are
// members now. The order must have been read after a mark taken before the
// read under way began (`readMark`), so that every commit its members hold is
// one that read sees. None when no such order of the list is kept, or the
// commits since cannot say which items they changed.
std::optional<std::int64_t> CountFromChanges(db::Pool& pool, ListOrders& orders, db::Conn& conn,
                                             const OrderedList& ordered, const std::string& countKey,
                                             std::string_view countSql, std::uint64_t readMark) {
  auto members = orders.MembersOf(countKey, readMark);
  if (!members) return std::nullopt;
  auto changed = pool.KeysChangedSince(members->mark, tables::ReadBy(countSql), kMostChangedKeys);
  if (!changed) return std::nullopt;
  std::int64_t n = static_cast<std::int64_t>(members->guids->size()) - members->guids->CountOf(*changed);
  if (changed->empty()) return n;
  db::Select list = ordered.fewItems();
  RestrictToChanged(list, *changed);
  auto count = list.BuildCount();
  if (!count) return std::nullopt;
  auto now = conn.QueryRow(count->sql, count->args);
  if (!now) {
    zlog::Error("count item error :{}", now.error().Text());
    return std::nullopt;
  }
  return n + db::AsInt(now->front());
}

// brought up to the current one from the items the commits since its mark
// changed: those that left are taken out (the rest keep their relative order,
// as their rows are unchanged), a member that only a player's progress or
// mark touched keeps its place (no list sorts by play state), and every other
// changed item that is a member now (one that joined, or whose sort keys may
// have changed) is placed by its keys, by the comparison the statement's
// ORDER BY makes. Null (the list is read as without a kept order) when more
// than ListOrders::kMostPlaced items are to be placed: reading the order
// whole is then about as cheap.
//
// As a whole read does, it takes the list's version before its read and
// keeps the order under it only when no commit to the list's tables was open
// then and none entered before the read began; the commits since the kept
// order's mark are asked once the read has begun, so every commit it sees is
// among them.
//
// A request for a page brings the order up to date on its own path only
// while placing the items costs less than reading its page afresh (as the
// last placing and the last fresh page were measured): otherwise the placing
// is left to the worker pool (PlaceLater), and the request reads its page
// afresh.
struct Patched {
  ListOrders::Order order;  // null when not brought up to date
  // Only a commit under way or entering kept it from it: the next request
  // may, and reading the order whole now would be wasted.
  bool retry = false;
  bool placeLater = false;  // its placing is left to the worker pool
  static Patched Retry() { return {nullptr, true, false}; }
  static Patched LeftToPlace() { return {nullptr, false, true}; }
};
// Who brings an order up to date: a request for a page (`rows` into the
// list: its offset and size; 0 for the whole list), or the worker pool.
struct Patcher {
  bool request = false;
  std::size_t rows = 0;
};
// PatchedOrder's work in its read, current at `changes`.
Patched PatchIn(db::Conn& conn, db::Pool& pool, ListOrders& orders, ListPolicy& policy, const OrderedList& list,
                const std::string& key, std::string_view sql, const ListOrders::Stale& stale, std::uint64_t changes,
                std::uint64_t readMark, Patcher by) {
  const std::vector<SortTerm>& sort = list.sort;
  std::vector<std::string> tablesChanged;
  auto changed = pool.KeysChangedSince(stale.mark, tables::ReadBy(sql), kMostChangedKeys, &tablesChanged);
  if (!changed) return {};
  std::vector<std::string> left;     // members that left or are placed again
  std::vector<std::string> joining;  // members now, to be placed
  if (!changed->empty()) {
    db::Select asked = list.fewItems();
    RestrictToChanged(asked, *changed);
    auto built = asked.Build();
    if (!built) return {};
    auto now = kit::Texts(conn, built->sql, built->args);
    if (!now) {
      zlog::Error("read changed items of a list error : {}", now.error().Text());
      return {};
    }
    const std::unordered_set<std::string> members(now->begin(), now->end());
    const bool inPlace = OnlyFilterTables(tablesChanged);
    std::unordered_set<std::string_view> seen;
    for (const std::string& guid : *changed) {
      if (!seen.insert(guid).second) continue;
      const bool was = stale.guids->Holds(guid);
      const bool is = members.contains(guid);
      if (was && is && inPlace) continue;
      if (was) left.push_back(guid);
      if (is) joining.push_back(guid);
    }
  }
  if (joining.size() > ListOrders::kMostPlaced || (!joining.empty() && sort.empty())) return {};
  if (by.request && !joining.empty() &&
      policy.PlacingDearerThanPage(key, joining.size(), by.rows > 0 ? by.rows : stale.guids->size())) {
    return Patched::LeftToPlace();
  }
  ListOrders::Order order = left.empty() ? stale.guids : stale.guids->Without(left);
  if (!joining.empty()) {
    const auto began = std::chrono::steady_clock::now();
    auto keys = ReadSortKeys(conn, sort, joining);
    if (!keys || keys->size() != joining.size()) return {};
    std::sort(joining.begin(), joining.end(), [&](const std::string& a, const std::string& b) {
      return CompareSortKeys(sort, keys->at(a), keys->at(b)) < 0;
    });
    auto at = PlaceAmong(conn, sort, *order, joining, *keys);
    if (!at) return {};
    order = order->With(joining, *at);
    policy.NotePlacing(key, std::chrono::steady_clock::now() - began, joining.size());
  }
  // Another request's may be kept meanwhile: this one is as true.
  orders.KeepPatched(key, stale.guids, order, changes, readMark, joining.size(),
                     by.request ? ListOrders::PatchedFor::kPage : ListOrders::PatchedFor::kWorkerPool);
  return {std::move(order), false, false};
}

Patched PatchedOrder(db::Pool& pool, ListOrders& orders, ListPolicy& policy, const OrderedList& list,
                     const std::string& key, std::string_view sql, Patcher by) {
  const auto stale = orders.StaleOf(key);
  if (!stale) return {};
  auto patched = ReadAtVersion<Patched>(
      pool, {sql}, kNoHook, kNoHook, [](db::Conn& conn) { return conn.QueryRow(kBeginSnapshot).has_value(); },
      [&](db::Conn& conn, const ReadAt& at) -> std::optional<Patched> {
        if (!at.versions.front()) return Patched::Retry();
        return PatchIn(conn, pool, orders, policy, list, key, sql, *stale, *at.versions.front(), at.mark, by);
      });
  return patched.value_or(Patched{});
}

// A stale order is brought up to date by one caller at a time: the first
// to find it stale takes the turn (kMine; End ends it), the others are told
// another caller has it (kOthers) and need not do the same work;
// kNothingKept when no order is kept for the key.
enum class PatchTurn { kNothingKept, kMine, kOthers };

// A caller's turn to bring `key`'s stale order up to date, ended when it
// goes.
class TurnToPatch {
 public:
  TurnToPatch(ListPages::PatchTurns& turns, ListOrders& orders, const std::string& key);
  ~TurnToPatch();
  TurnToPatch(const TurnToPatch&) = delete;
  TurnToPatch& operator=(const TurnToPatch&) = delete;
  PatchTurn Turn() const { return turn_; }

 private:
  ListPages::PatchTurns& turns_;
  const std::string& key_;
  PatchTurn turn_ = PatchTurn::kNothingKept;
};

}  // namespace

// The keys whose stale order a caller is bringing up to date.
class ListPages::PatchTurns {
 public:
  PatchTurn Begin(ListOrders& orders, const std::string& key) {
    if (!orders.StaleOf(key)) return PatchTurn::kNothingKept;
    std::lock_guard lock(mu_);
    return patching_.insert(key).second ? PatchTurn::kMine : PatchTurn::kOthers;
  }
  void End(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      patching_.erase(key);
    }
    ended_.notify_all();
  }
  // Waits (at most `wait`) while another caller brings `key`'s order up to
  // date.
  void Await(const std::string& key, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    ended_.wait_for(lock, wait, [&] { return !patching_.contains(key); });
  }

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  std::unordered_set<std::string> patching_;  // guarded by mu_
};

TurnToPatch::TurnToPatch(ListPages::PatchTurns& turns, ListOrders& orders, const std::string& key)
    : turns_(turns), key_(key), turn_(turns.Begin(orders, key)) {}

TurnToPatch::~TurnToPatch() {
  if (turn_ == PatchTurn::kMine) turns_.End(key_);
}

struct ListPages::Statement {
  OrderedList list;  // its few items' statement its own
  db::Select::Built whole;
  db::Select::Built count;
  std::string countKey;
};

ListPages::ListPages(db::Pool& pool, ListPagesOptions options)
    : pool_(pool),
      hooks_(std::move(options.hooks)),
      turns_(std::make_unique<PatchTurns>()),
      // What was measured of a list serves while its order is kept or read.
      policy_(std::make_unique<ListPolicy>(std::move(options.placingDearer),
                                           [this](const std::string& key) { return orders_->Serves(key); })),
      orders_(std::make_unique<ListOrders>()) {}

ListPages::~ListPages() = default;

ItemguidPage ListPages::Page(const OrderedList& list, const SqlLimitReq& limit) {
  auto built = list.select.Build();
  if (!built) {
    zlog::Error("build list error : {}", built.error().Text());
    return {};
  }
  const std::string key = OrderKey(*built);
  const PageSpan span = PageSpan::Of(limit);
  ListOrders& orders = *orders_;
  const std::uint64_t changes = LastChangeRead(pool_, built->sql.Text());
  if (auto order = orders.Find(key, changes)) return span.Slice(*order);
  // Set when the order is not to be read whole now: another caller (or the
  // worker pool) is bringing it up to date, or will, or a commit under way
  // kept this request from it and the next request may.
  bool noWholeReadNow = false;
  bool placeLater = false;
  {
    const TurnToPatch turn(*turns_, orders, key);
    switch (turn.Turn()) {
      case PatchTurn::kMine: {
        // Brought up to date by the caller whose turn just ended.
        if (auto order = orders.Find(key, changes)) return span.Slice(*order);
        Patched patched =
            PatchedOrder(pool_, orders, *policy_, list, key, built->sql.Text(), {.request = true, .rows = span.end});
        if (patched.order) return span.Slice(*patched.order);
        noWholeReadNow = patched.retry || patched.placeLater;
        placeLater = patched.placeLater;
        break;
      }
      case PatchTurn::kOthers:
        // Another request (or the worker pool) is bringing the order up to
        // date for the requests after this one: a deep page waits for it, a
        // shallow one is read afresh meanwhile, and neither reads the order
        // whole.
        noWholeReadNow = true;
        if (span.Deep()) {
          turns_->Await(key, ListOrders::kAwaitRead);
          if (auto order = orders.Awaited(key, changes)) return span.Slice(*order);
        }
        break;
      case PatchTurn::kNothingKept:
        break;
    }
  }
  // Once this request's turn ended, so that the job can take it.
  if (placeLater) PlaceLater(key, StatementOf(key, list));
  // The whole order is read off this request's path: it costs a large
  // library's every title, where the page alone costs its offset. A list
  // asked once is not read whole: among many lists, it would push out one
  // asked often.
  if (!noWholeReadNow && policy_->AskedAgain(key, orders.Keeps(key))) ReadWholeLater(key, StatementOf(key, list));
  // While the whole order is being read, a deep page waits for it a little
  // instead.
  if (span.Deep()) {
    if (auto order = orders.AwaitRead(key, changes, ListOrders::kAwaitRead)) return span.Slice(*order);
  }
  const auto started = std::chrono::steady_clock::now();
  ItemguidPage page = ReadPage(list, limit);
  // What a page costs afresh, against which a whole read is waited for (a
  // deep one) and placing is done on the request's path.
  if (span.end > 0) {
    const ListOrders::PageRead read{
        .took = std::chrono::steady_clock::now() - started, .deep = span.Deep(), .rows = span.end};
    orders.NotePageRead(key, read);
    policy_->NotePageRead(key, read);
  }
  return page;
}

// A page of an ordered list at its offset and the list's length, read in one
// transaction so that they agree; what a fresh read of the page answers.
ItemguidPage ListPages::ReadPage(const OrderedList& list, const SqlLimitReq& limit) {
  db::Select ordered = list.select;
  auto count = ordered.BuildCount();
  if (limit.PageSize > 0) ApplyPage(ordered, limit.Page, limit.PageSize);
  auto built = ordered.Build();
  if (!count || !built) {
    zlog::Error("build list page error : {}", (count ? built.error() : count.error()).Text());
    return {};
  }
  const std::string countKey = OrderKey(*count);
  std::vector<std::string> guids;
  // The count's version: a count kept under it is this read's only while it
  // has not moved; otherwise, as while a commit to the list's tables is
  // under way, the count is read and not kept.
  auto page = ReadAtVersion<ItemguidPage>(
      pool_, {count->sql.Text()}, hooks_.pageNumberTaken, hooks_.pageReadChecked,
      [&](db::Conn& conn) {
        auto read = kit::Texts(conn, built->sql, built->args);
        if (!read) {
          zlog::Error("read list page error : {}", read.error().Text());
          return false;
        }
        guids = std::move(*read);
        return true;
      },
      [&](db::Conn& conn, const ReadAt& at) -> std::optional<ItemguidPage> {
        ItemguidPage page{.Guids = std::move(guids), .Total = 0};
        // A short first page holds the whole list.
        const auto got = static_cast<std::int64_t>(page.Guids.size());
        if (limit.PageSize <= 0 || (limit.Page <= 1 && got < limit.PageSize)) {
          page.Total = got;
          return page;
        }
        const std::optional<std::uint64_t>& version = at.versions.front();
        auto kept = version ? orders_->CountOf(countKey, *version)
                            : std::variant<std::int64_t, ListOrders::CountTurn>(ListOrders::CountTurn());
        if (const auto* n = std::get_if<std::int64_t>(&kept)) {
          page.Total = *n;
          return page;
        }
        auto& turn = std::get<ListOrders::CountTurn>(kept);
        // Asked once the read has begun: every commit it sees is in the log by now.
        if (auto n = CountFromChanges(pool_, *orders_, conn, list, countKey, count->sql.Text(), at.mark)) {
          page.Total = *n;
          orders_->NoteCountFromChanges();
          turn.Keep(page.Total);
          return page;
        }
        auto total = conn.QueryRow(count->sql, count->args);
        if (!total) {
          zlog::Error("count item error :{}", total.error().Text());
          return std::nullopt;
        }
        page.Total = db::AsInt(total->front());
        turn.Keep(page.Total);
        return page;
      });
  return page ? std::move(*page) : ItemguidPage{};
}

std::shared_ptr<const ListPages::Statement> ListPages::StatementOf(const std::string& key, const OrderedList& list) {
  {
    std::lock_guard lock(mu_);
    if (auto it = statements_.find(key); it != statements_.end()) return it->second;
  }
  auto whole = list.select.Build();
  auto count = list.select.BuildCount();
  if (!whole || !count) {
    zlog::Error("build list statement error : {}", (whole ? count.error() : whole.error()).Text());
    return nullptr;
  }
  // The key names every argument of the list, so the statement built once
  // serves every later job of it.
  auto statement = std::make_shared<const Statement>(
      Statement{.list = OrderedList{list.select, list.sort, [few = list.fewItems()] { return few; }},
                .whole = std::move(*whole),
                .count = *count,
                .countKey = OrderKey(*count)});
  std::lock_guard lock(mu_);
  if (statements_.size() >= kMostStatements) {
    // Those of lists whose order is no longer kept go; a job under way holds
    // its own.
    std::erase_if(statements_, [&](const auto& e) { return !orders_->StaleOf(e.first); });
  }
  return statements_.try_emplace(key, std::move(statement)).first->second;
}

void ListPages::ReadWholeLater(const std::string& key, std::shared_ptr<const Statement> statement) {
  if (!statement) return;
  orders_->ReadLater(key, [this, statement = std::move(statement)]() -> std::optional<ListOrders::Read> {
    const Statement& list = *statement;
    std::vector<std::string> guids;
    // Read while a commit is under way (or one entered before the read
    // began), the order serves only as the list's members, for counts
    // brought up to date from the commits since.
    return ReadAtVersion<ListOrders::Read>(
        pool_, {list.whole.sql.Text(), list.count.sql.Text()}, hooks_.orderNumberTaken, kNoHook,
        [&](db::Conn& conn) {
          auto read = kit::Texts(conn, list.whole.sql, list.whole.args);
          if (!read) {
            zlog::Error("read whole list order error : {}", read.error().Text());
            return false;
          }
          guids = std::move(*read);
          return true;
        },
        [&](db::Conn&, const ReadAt& at) -> std::optional<ListOrders::Read> {
          // The order's length is the list's count, for the pages of its
          // other sorts.
          if (const auto& countVersion = at.versions[1]) {
            orders_->KeepCount(list.countKey, *countVersion, static_cast<std::int64_t>(guids.size()));
          }
          return ListOrders::Read{.changes = at.versions[0].value_or(ListOrders::kNotCurrent),
                                  .mark = at.mark,
                                  .countKey = list.countKey,
                                  .guids = std::move(guids)};
        });
  });
}

void ListPages::PlaceLater(const std::string& key, std::shared_ptr<const Statement> statement) {
  if (!statement) return;
  orders_->PlaceLater(key, [this, key, statement = std::move(statement)] {
    ListOrders& orders = *orders_;
    const TurnToPatch turn(*turns_, orders, key);
    if (turn.Turn() != PatchTurn::kMine) return;
    // Brought up to date meanwhile by a request that placed on its path.
    const auto stale = orders.StaleOf(key);
    const std::string_view sql = statement->whole.sql.Text();
    if (!stale || stale->changes == LastChangeRead(pool_, sql)) return;
    (void)PatchedOrder(pool_, orders, *policy_, statement->list, key, sql, {.request = false, .rows = 0});
  });
}

ItemguidPage GetItemguidPageByCon(const std::vector<std::string>& libraryGuids, const std::vector<ItemTag>& tags,
                                  const model::ItemListReq& req, SqlLimitReq limit, bool wholeCatalogue) {
  Library* library = CurrentLibrary();
  if (library == nullptr) {
    zlog::Error("read list page error : {}", NotOpenError().Text());
    return {};
  }
  return library->Pages().Page(OrderedGuids(libraryGuids, tags, req, limit, wholeCatalogue), limit);
}

std::string ItemguidOrderKey(const std::vector<std::string>& libraryGuids, const std::vector<ItemTag>& tags,
                             const model::ItemListReq& req, SqlLimitReq limit, bool wholeCatalogue) {
  auto built = OrderedGuids(libraryGuids, tags, req, limit, wholeCatalogue).select.Build();
  return built ? OrderKey(*built) : std::string();
}

}  // namespace zelk::storage
