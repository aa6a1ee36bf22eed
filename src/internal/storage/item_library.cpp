#include "internal/storage/item_library.h"

#include <mutex>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/storage/commit.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/internal.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::storage {

namespace {

std::optional<ItemAncestor> FirstLink(db::Select q) {
  auto lease = LibraryDB().Acquire();
  if (!lease) return std::nullopt;
  auto rows = db::Find(**lease, ItemAncestorMapping(), q.Limit(1));
  if (!rows || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

}  // namespace

Status CreateItemAncestors(const std::vector<ItemAncestor>& links) {
  if (links.empty()) return {};
  std::lock_guard lock(WriteLock());
  // The list may need several statements; the transaction keeps it whole.
  auto r = db::InTx(LibraryDB(), [&](db::Conn& conn) { return db::InsertMany(conn, ItemAncestorMapping(), links); });
  if (!r) zlog::Error("create item ancestors error : {}", r.error().Text());
  return r;
}

Status DelItemAncestor(const std::string& itemGuid) {
  std::lock_guard lock(WriteLock());
  auto lease = LibraryDB().Acquire();
  if (!lease) return std::unexpected(lease.error());
  auto r = db::Delete(**lease, tables::ItemAncestor(), db::Filter("item_guid = ?", {db::Value(itemGuid)}));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::optional<ItemAncestor> GetItemAncestor(const std::string& itemGuid, const std::vector<std::string>& libraryGuids) {
  db::Select q(tables::ItemAncestor());
  q.Columns("item_guid,ancestor_guid")
      .Where("item_guid = ?", {db::Value(itemGuid)})
      .Where("ancestor_guid IN (SELECT value FROM json_each(?))", {ToList(libraryGuids)})
      .OrderByFirst();
  return FirstLink(std::move(q));
}

std::optional<ItemAncestor> GetItemAncestorByItemGuid(const std::string& itemGuid) {
  db::Select q(tables::ItemAncestor());
  q.Columns("item_guid,ancestor_guid").Where("item_guid = ?", {db::Value(itemGuid)}).OrderByFirst();
  return FirstLink(std::move(q));
}

std::optional<std::vector<ItemAncestor>> GetItemAncestorsByAncestorGuid(const std::string& libraryGuid,
                                                                        const SqlLimitReq* limit) {
  db::Select q(tables::ItemAncestor());
  q.Columns("item_guid,ancestor_guid").Where("ancestor_guid = ?", {db::Value(libraryGuid)});
  if (limit) {
    ApplyPage(q, limit->Page, limit->PageSize);
    if (!limit->Columns.empty()) q.Columns(limit->Columns);
  }
  auto lease = LibraryDB().Acquire();
  if (!lease) return std::nullopt;
  auto rows = db::Find(**lease, ItemAncestorMapping(), q);
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

std::optional<std::vector<std::string>> GetItemGuidsByAncestorGuid(const std::string& libraryGuid,
                                                                   const std::vector<itemtype::ItemType>& types,
                                                                   const SqlLimitReq* limit) {
  db::List typeList;
  for (const auto& t : types) typeList.items.emplace_back(t.Name());
  db::Select q(tables::ItemAncestor());
  q.Columns("item_ancestor.item_guid")
      .Join("LEFT JOIN item i on i.guid = item_ancestor.item_guid")
      .Where("item_ancestor.ancestor_guid = ?", {db::Value(libraryGuid)})
      .Where("i.type IN (SELECT value FROM json_each(?))", {std::move(typeList)});
  if (limit && limit->PageSize > 0) ApplyPage(q, limit->Page, limit->PageSize);
  auto built = q.Build();
  if (!built) return std::nullopt;
  auto lease = LibraryDB().Acquire();
  if (!lease) return std::nullopt;
  auto rows = (*lease)->Query(built->sql, built->args);
  if (!rows) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) out.push_back(db::AsText(row.front()));
  return out;
}

std::int64_t CountItemAncestorsByAncestorGuid(const std::string& libraryGuid) {
  db::Select q(tables::ItemAncestor());
  q.Where("ancestor_guid = ?", {db::Value(libraryGuid)});
  auto lease = LibraryDB().Acquire();
  auto n = lease ? db::Count(**lease, q) : Expected<std::int64_t>(std::unexpected(lease.error()));
  if (!n) {
    zlog::Error("count item ancestor error : {}", n.error().Text());
    return 0;
  }
  return *n;
}

namespace folderConfigDao {

Status AddFolderConfig(const std::string& guid, const std::string& title, const std::string& libraryGuid,
                       const std::string& libraryCategory, const std::string& path, const std::string& posters,
                       bool isTopLevel) {
  const std::int64_t now = clock::NowMillis();
  Item item;
  item.Guid = guid;
  item.Type = itemtype::Directory;
  item.Title = title;
  item.SortTitle = util::GetSortTitle(title);
  item.Path = util::CleanPath(path);
  item.Posters = posters;
  item.LogicType = isTopLevel && libraryCategory == "Others" ? 1 : 2;
  item.CreateTime = now;
  item.UpdateTime = now;
  ItemAncestor link{.ItemGuid = guid, .AncestorGuid = libraryGuid};
  // One transaction: the item and its link are stored together or not at all.
  return CommitItemCopy({std::move(item)}, {}, {}, {std::move(link)}, {});
}

}  // namespace folderConfigDao

}  // namespace zelk::storage
