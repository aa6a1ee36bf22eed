/*
 * Reads and writes the rows that tie items to libraries, and stores folder items together with
 * their link. Writes go through the locked helpers or a single commit, so an item and its link, or
 * a whole list of links, are never half stored. Single-link lookups share one ordering, which
 * makes them agree on which library counts as the item's own when it has several. Lookups answer
 * none both for no match and for a failed read.
 */
#include "internal/storage/item_library.h"

#include <mutex>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/storage/commit.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/kit.h"
#include "internal/storage/record_fields.h"
#include "internal/storage/tables.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::storage {

namespace {

// An item's links in the order they were made, whatever index a read goes
// through: the first of them names the item's library.
constexpr db::Sql kLinkOrder = "rowid";

}  // namespace

Status CreateItemAncestors(const std::vector<ItemAncestor>& links) {
  // Returns before the write lock is taken, so an empty list costs no transaction.
  if (links.empty()) return {};
  // The list may need several statements; the transaction keeps it whole.
  return kit::LockedTx([&](db::Conn& c) { return db::InsertMany(c, ItemAncestorMapping(), links); },
                       "create item ancestors error : {}");
}

// One statement is atomic by itself, so the lock is enough and no explicit transaction is opened.
// An item without links is a success, as zero deleted rows is no error.
Status DelItemAncestor(const std::string& itemGuid) {
  return kit::Locked([&](db::Conn& c) {
    return db::Delete(c, tables::ItemAncestor(), db::Filter("item_guid = ?", {db::Value(itemGuid)}));
  });
}

// The list is bound as one JSON value, so its length does not change the statement. When several
// of the libraries hold the item, the oldest link wins, not the library named first in the list.
std::optional<ItemAncestor> GetItemAncestor(const std::string& itemGuid, const std::vector<std::string>& libraryGuids) {
  db::Select q(tables::ItemAncestor());
  q.Columns("item_guid,ancestor_guid")
      .Where("item_guid = ?", {db::Value(itemGuid)})
      .Where("ancestor_guid IN (SELECT value FROM json_each(?))", {ToList(libraryGuids)})
      .OrderBy(kLinkOrder);
  return kit::First(ItemAncestorMapping(), std::move(q));
}

std::optional<ItemAncestor> GetItemAncestorByItemGuid(const std::string& itemGuid) {
  db::Select q(tables::ItemAncestor());
  q.Columns("item_guid,ancestor_guid").Where("item_guid = ?", {db::Value(itemGuid)}).OrderBy(kLinkOrder);
  return kit::First(ItemAncestorMapping(), std::move(q));
}

// The inner select finds the item of the media file. For an unknown guid it yields null, which
// equals nothing, so the answer is none rather than some other item's link.
std::optional<std::string> GetLibraryOfMedia(const std::string& mediaGuid) {
  db::Select q(tables::ItemAncestor());
  q.Columns("item_guid,ancestor_guid")
      .Where("item_guid = (SELECT item_guid FROM item_media WHERE guid = ?)", {db::Value(mediaGuid)})
      .OrderBy(kLinkOrder);
  auto link = kit::First(ItemAncestorMapping(), std::move(q));
  if (!link) return std::nullopt;
  return std::move(link->AncestorGuid);
}

std::optional<std::vector<ItemAncestor>> GetItemAncestorsByAncestorGuid(const std::string& libraryGuid,
                                                                        const SqlLimitReq* limit) {
  db::Select q(tables::ItemAncestor());
  q.Columns("item_guid,ancestor_guid").Where("ancestor_guid = ?", {db::Value(libraryGuid)});
  // Unlike GetItemGuidsByAncestorGuid, any limit record pages here, even one with a page size of
  // 0. Columns given in it replace the two set above, and fields not read stay at their defaults.
  if (limit) {
    ApplyPage(q, limit->Page, limit->PageSize);
    if (!limit->Columns.empty()) q.Columns(limit->Columns);
  }
  return kit::Maybe(kit::Rows(ItemAncestorMapping(), q));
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
  return kit::Maybe(kit::Texts(q));
}

// Counts link rows without looking at item, so links whose item row is missing count too. The
// result can exceed what GetItemGuidsByAncestorGuid lists.
std::int64_t CountItemAncestorsByAncestorGuid(const std::string& libraryGuid) {
  db::Select q(tables::ItemAncestor());
  q.Where("ancestor_guid = ?", {db::Value(libraryGuid)});
  return kit::OrLog(kit::Count(q), "count item ancestor error : {}");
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
  // Cleaning turns "/vol1/A//B/" into "/vol1/A/B", so one folder is not stored under several
  // spellings.
  item.Path = util::CleanPath(path);
  item.Posters = posters;
  // The conjunction binds before the conditional: 1 needs both a top-level folder and the exact,
  // case-sensitive category "Others"; "others" gives 2.
  item.LogicType = isTopLevel && libraryCategory == "Others" ? 1 : 2;
  item.CreateTime = now;
  item.UpdateTime = now;
  // Only the guids are set, so the link keeps create and update times of 0 while the item gets the
  // current time.
  ItemAncestor link{.ItemGuid = guid, .AncestorGuid = libraryGuid};
  // One transaction: the item and its link are stored together or not at all.
  return CommitItemCopy({std::move(item)}, {}, {}, {std::move(link)}, {});
}

}  // namespace folderConfigDao

}  // namespace zelk::storage
