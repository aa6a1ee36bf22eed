#include "internal/storage/item_media_list.h"

#include "infra/zlog/zlog.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/db/pool.h"
#include "internal/storage/internal.h"
#include "internal/storage/kit.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"

namespace zelk::storage::itemDao {

namespace {

using db::Value;

db::Select WithMedia() {
  db::Select q(tables::Item());
  q.Columns("item.*, im.guid as media_guid, im.path as media_path, im.type as media_type")
      .Join("LEFT JOIN item_media im on im.item_guid = item.guid");
  return q;
}

// `inOrder` keeps SQLite off the ancestor index (the "+"), so it walks the
// item table in the order's index and a page stops after its last row
// instead of sorting the whole library first.
db::Select WithMediaInLibrary(const std::string& mdbGuid, bool inOrder = false) {
  db::Select q(tables::Item());
  q.Columns("item.*, im.guid as media_guid, im.path as media_path, im.type as media_type")
      .Join("LEFT JOIN item_ancestor ia on ia.item_guid = item.guid")
      .Join("LEFT JOIN item_media im on im.item_guid = item.guid")
      .Where(inOrder ? db::Sql("+ia.ancestor_guid = ?") : db::Sql("ia.ancestor_guid = ?"), {Value(mdbGuid)});
  return q;
}

// Count first; read the page only when something matches, in the same read
// transaction, so that the page and its total agree. A failed count answers
// nothing; a failed read answers the total with no rows.
ItemItemMediaPage CountThenRead(const db::Select& q, const char* message) {
  Library* library = CurrentLibrary();
  if (library == nullptr) {
    zlog::Error(fmt::runtime(message), NotOpenError().Text());
    return {};
  }
  auto tx = db::Tx::Begin(library->Pool(), db::TxMode::Deferred);
  if (!tx) {
    zlog::Error(fmt::runtime(message), tx.error().Text());
    return {};
  }
  auto total = db::Count(tx->conn(), q);
  if (!total) {
    zlog::Error(fmt::runtime(message), total.error().Text());
    return {};
  }
  if (*total == 0) return {};
  auto rows = db::Find(tx->conn(), ItemItemMediaMapping(), q);
  if (!rows) {
    zlog::Error(fmt::runtime(message), rows.error().Text());
    return {.Rows = {}, .Total = *total};
  }
  return {std::move(*rows), *total};
}

// The first layer's rows in the order of `limit` (its order text, else its
// checked sort column, else the catalogue default), unpaged. `paged` picks
// the plan for reading one page (see WithMediaInLibrary); a whole order is
// read faster through the ancestor index, above all for a small library.
// The row's guids come last, the title's and then its file's, so that the
// order is total: titles that tie (one premiere date, names differing in
// case) come in one order whether a page is read afresh or sliced from the
// order kept whole, which SQLite reads by another plan.
db::Select FirstLayerQuery(const std::string& mdbGuid, SqlLimitReq& limit, bool paged) {
  db::Select q = WithMediaInLibrary(mdbGuid, paged);
  q.Where("item.type IN (SELECT value FROM json_each(?))", {ToList({"TV", "Video", "Movie", "Directory"})})
      // Folder-view folders and videos inside a folder are not top-level titles.
      .Where("NOT (item.type = ? and logic_type > 0)", {Value(itemtype::Directory.Name())})
      .Where("NOT (item.type = ? and parent_guid != '')", {Value(itemtype::Video.Name())});
  std::string order;
  if (!limit.OrderText.Empty()) {
    order = limit.OrderText.Text();
  } else {
    order = limit.GetOrderString(tables::Item(), "item");
    if (!order.starts_with("item.")) order = "item." + order;
  }
  q.OrderBy(PresetOrder(order + ", item.guid ASC, im.guid ASC"));
  return q;
}

}  // namespace

ItemItemMediaPage GetFirstLayerGuidsByMdbGuid(const std::string& mdbGuid, SqlLimitReq limit) {
  db::Select q = FirstLayerQuery(mdbGuid, limit, true);
  q.Limit(limit.PageSize > 0 ? limit.PageSize : 0).Offset(limit.Page > 0 ? limit.Page : 0);
  return CountThenRead(q, "get item guids by mdb guid error : {}");
}

std::uint64_t FirstLayerVersion(const std::string& mdbGuid, SqlLimitReq limit) {
  Library* library = CurrentLibrary();
  auto built = FirstLayerQuery(mdbGuid, limit, false).Build();
  if (library == nullptr || !built) return 0;
  return library->Pool().LastChangeOf(tables::ReadBy(built->sql.Text()));
}

std::optional<FirstLayerOrder> ReadFirstLayerOrder(const std::string& mdbGuid, SqlLimitReq limit) {
  db::Select q = FirstLayerQuery(mdbGuid, limit, false);
  q.Columns("item.guid, im.guid");
  auto built = q.Build();
  Library* library = CurrentLibrary();
  if (!built || library == nullptr) {
    zlog::Error("get first layer keys by mdb guid error : {}", built ? NotOpenError().Text() : built.error().Text());
    return std::nullopt;
  }
  // Taken before the read: a commit during it makes the order stale, and
  // one under way may or may not be in it, so then it is not kept.
  FirstLayerOrder order{.Keys = {}, .Version = library->Pool().StableChangeOf(tables::ReadBy(built->sql.Text()))};
  auto read = kit::WithLease([&](db::Conn& c) -> Expected<bool> {
    auto rows = c.Query(built->sql, built->args);
    if (!rows) return std::unexpected(rows.error());
    order.Keys.reserve(rows->rows.size());
    for (const auto& row : rows->rows) order.Keys.push_back({db::AsText(row[0]), db::AsText(row[1])});
    return true;
  });
  if (!kit::OrLog(std::move(read), "get first layer keys by mdb guid error : {}")) return std::nullopt;
  return order;
}

std::vector<ItemMediaKey> GetFirstLayerKeys(const std::string& mdbGuid, SqlLimitReq limit) {
  auto order = ReadFirstLayerOrder(mdbGuid, std::move(limit));
  return order ? std::move(order->Keys) : std::vector<ItemMediaKey>{};
}

ItemItemMediaPage GetMdbAllIIMByMdbGuidAndType(const std::string& mdbGuid, const itemtype::ItemType& type,
                                               std::int64_t offset, std::int64_t limit) {
  return GetMdbAllIIMByMdbGuidAndTypes(mdbGuid, {type}, offset, limit);
}

ItemItemMediaPage GetMdbAllIIMByMdbGuidAndTypes(const std::string& mdbGuid,
                                                const std::vector<itemtype::ItemType>& types, std::int64_t offset,
                                                std::int64_t limit) {
  std::vector<std::string> names;
  for (const auto& t : types) names.push_back(t.Name());
  db::Select q = WithMediaInLibrary(mdbGuid);
  q.Where("item.type IN (SELECT value FROM json_each(?))", {ToList(names)})
      .OrderBy("item.create_time DESC, im.create_time DESC")
      .Limit(limit > 0 ? limit : 0)
      .Offset(offset > 0 ? offset : 0);
  return CountThenRead(q, "get item guids by mdb guid error : {}");
}

std::vector<ItemItemMedia> GetItemItemMediasBySeasonGuid(const std::string& parentGuid, std::int64_t offset,
                                                         std::int64_t limit) {
  db::Select q = WithMedia();
  q.Where("item.parent_guid = ?", {Value(parentGuid)}).OrderBy("item.episode_number ASC");
  if (limit > 0) q.Limit(limit);
  if (offset > 0) q.Offset(offset);
  return kit::List(ItemItemMediaMapping(), q, "get item item media by season guid error : {}");
}

ItemItemMedia GetItemItemMediaByMediaGuid(const std::string& mediaGuid) {
  db::Select q = WithMedia();
  q.Where("im.guid = ?", {Value(mediaGuid)}).Limit(1);
  auto rows = kit::Rows(ItemItemMediaMapping(), q);
  if (!rows || rows->empty()) {
    zlog::Error("get item item media by media guid error : {}", rows ? "record not found" : rows.error().Text());
    return {};
  }
  return std::move(rows->front());
}

std::vector<ItemItemMedia> GetItemItemMediaByMediaGuids(const std::vector<std::string>& mediaGuids) {
  if (mediaGuids.empty()) return {};
  db::Select q = WithMedia();
  q.Where("im.guid IN (SELECT value FROM json_each(?))", {ToList(mediaGuids)});
  return kit::List(ItemItemMediaMapping(), q, "get item item media by media guids error : {}");
}

ItemItemMediaPage GetItemItemMediaByItemGuids(const std::vector<std::string>& itemGuids, const SqlLimitReq* limit) {
  db::Select q = WithMedia();
  q.Where("item.guid IN (SELECT value FROM json_each(?))", {ToList(itemGuids)})
      .OrderBy("item.create_time DESC, im.create_time DESC");
  if (limit) ApplyPage(q, limit->Page, limit->PageSize);
  auto total = kit::Count(q);
  if (!total) {
    zlog::Error("get item item media by item guids error : {}", total.error().Text());
    return {};
  }
  return {kit::List(ItemItemMediaMapping(), q, "get item item media by item guids error : {}"), *total};
}

std::vector<ItemItemMedia> GetItemItemMediaSummariesByItemGuids(const std::vector<std::string>& itemGuids) {
  if (itemGuids.empty()) return {};
  static const db::Shape byItems(
      db::Select(tables::Item())
          .Columns(
              "item.guid, item.type, item.imdb_id, item.tmdb_id, item.title, item.sort_title, item.overview, "
              "item.runtime, item.release_date, item.air_date, item.parent_guid, item.vote_average, "
              "item.season_number, item.episode_number, item.path, item.create_time, item.posters, item.backdrops, "
              "im.guid as media_guid, "
              "im.path as media_path, im.type as media_type")
          .Join("LEFT JOIN item_media im on im.item_guid = item.guid")
          .Where("item.guid IN (SELECT value FROM json_each(?))"));
  return kit::List(ItemItemMediaMapping(), byItems, {ToList(itemGuids)},
                   "get item item media by item guids error : {}");
}

}  // namespace zelk::storage::itemDao
