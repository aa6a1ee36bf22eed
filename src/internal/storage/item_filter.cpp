/*
 * Turns an item filter request into one select over the item table and runs it either as a list or
 * as a count. Both readers start from the same built query, so for equal requests the count and
 * the list apply the same conditions. The list adds a stable order and optional paging on top.
 */
#include "internal/storage/item_filter.h"

#include "infra/zlog/zlog.h"
#include "internal/storage/internal.h"
#include "internal/storage/kit.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

using kit::T;

// Loops while start is at most the text's size, so a trailing comma still gives a last, blank
// piece: "guid, title," becomes item.guid, item.title and <empty>.
std::vector<std::string> SplitColumns(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    const auto first = name.find_first_not_of(" \t");
    const auto last = name.find_last_not_of(" \t");
    name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
    // A blank name becomes a column item cannot have, so a malformed list fails the read instead
    // of being silently shortened.
    out.push_back(name.empty() ? std::string("<empty>") : "item." + name);
    start = end + 1;
  }
  return out;
}

}  // namespace

db::Select getSqlByReq(const ItemFilterReq& req) {
  db::Select q(tables::Item());
  q.Columns("item.*");
  // Replaces the item.* set above rather than adding to it.
  if (!req.Columns.empty()) q.Columns(SplitColumns(req.Columns));
  // Items without a link carry a null ancestor, which the condition rejects, so the left join
  // keeps linked items only.
  if (!req.AncestorGuids.empty()) {
    q.Join("Left JOIN item_ancestor ia on item.guid = ia.item_guid")
        .Where("ia.ancestor_guid in (SELECT value FROM json_each(?))", {ToList(req.AncestorGuids)});
  }
  if (!req.ImdbId.empty()) q.Where("item.imdb_id = ?", {T(req.ImdbId)});
  if (!req.Types.empty()) {
    std::vector<std::string> types;
    for (const auto& t : req.Types) types.push_back(t.Name());
    q.Where("item.type in (SELECT value FROM json_each(?))", {ToList(types)});
  }
  if (req.TmdbId > 0) q.Where("item.tmdb_id = ?", {db::Value(req.TmdbId)});
  if (!req.ZelkId.empty()) q.Where("item.zelk_id = ?", {T(req.ZelkId)});
  return q;
}

std::vector<Item> GetItemByReq(const ItemFilterReq& req, const SqlLimitReq* limit) {
  db::Select q = getSqlByReq(req);
  // The stored order, stated: paging stays stable while rows are added.
  q.OrderBy("item.rowid");
  // ApplyPage with a size of 0 would give no rows, so that size is kept away from it and means
  // unpaged here.
  if (limit && limit->PageSize > 0) ApplyPage(q, limit->Page, limit->PageSize);
  return kit::List(ItemMapping(), q, "select item By req erro : {}");
}

std::int64_t CountItemByReq(const ItemFilterReq& req) {
  auto n = kit::Count(getSqlByReq(req));
  if (!n) {
    zlog::Error("count item error : {}", n.error().Text());
    return 0;
  }
  return *n;
}

}  // namespace zelk::storage
