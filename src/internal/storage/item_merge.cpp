/*
 * Folds one catalogue item into others and removes it. Files, play records and favourites go to
 * the media target, while prepared tag rows are inserted and the tag target may take over the
 * source's create time; the two targets can be the same item. The outer entry point checks the
 * guids and runs the steps under a locked transaction, and the inner one works on a connection
 * that the caller already holds.
 */
#include "internal/storage/item_merge.h"

#include "infra/zlog/zlog.h"
#include "internal/storage/internal.h"
#include "internal/storage/item.h"
#include "internal/storage/kit.h"
#include "internal/storage/list_columns.h"
#include "internal/storage/tables.h"

namespace zelk::storage {
namespace {

using db::Value;

// Drops the row count, so that a write can be chained with steps that return a plain Status.
Status Ok(const Expected<std::int64_t>& r) {
  return kit::Done(r);
}

// A user keeps one favourite of the target: the source's give way to one the
// user already has there.
Status MoveFavorites(db::Conn& c, const std::string& from, const std::string& to) {
  const auto& table = tables::ItemUserFavorite();
  // Must run before the update. A user with both items as favourites loses the source's row here;
  // a user with only the source keeps the row, and the update points it at the target. In the
  // other order that first user would hold two rows for the target.
  if (auto r = Ok(db::Delete(c, table,
                             db::Filter("item_guid = ? AND user_guid IN (SELECT user_guid FROM item_user_favorite "
                                        "WHERE item_guid = ?)",
                                        {Value(from), Value(to)})));
      !r)
    return r;
  return Ok(db::UpdateColumns(c, table, {{"item_guid", Value(to)}}, db::Filter("item_guid = ?", {Value(from)})));
}

}  // namespace

// An error means the read failed; an empty optional means that no such item exists.
Expected<std::optional<std::int64_t>> CreateTimeOf(db::Conn& c, const std::string& guid) {
  db::Select q(tables::Item());
  q.Columns({"guid", "create_time"}).Where("guid = ?", {Value(guid)});
  auto rows = db::Find(c, ItemMapping(), q);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{rows->front().CreateTime};
}

// Returns at the first failing step with the earlier writes already made, so the caller must hold
// a transaction to undo them. The source must differ from both targets, since its row is deleted
// below.
Status MergeItemRowsOn(db::Conn& c, const ItemMergeRows& m) {
  // A target removed since the caller chose it would take the source's
  // files, records and favourites with it.
  if (auto r = ItemStandsOn(c, m.MediaTargetGuid, "nothing is merged into it"); !r) return r;
  if (!m.TagTargetGuid.empty() && m.TagTargetGuid != m.MediaTargetGuid) {
    if (auto r = ItemStandsOn(c, m.TagTargetGuid, "nothing is merged into it"); !r) return r;
  }
  if (auto r = db::InsertMany(c, ItemTagMapping(), m.AddTags); !r) return r;
  if (auto r = Ok(db::UpdateColumns(c, tables::ItemMedia(), {{"item_guid", Value(m.MediaTargetGuid)}},
                                    db::Filter("item_guid = ?", {Value(m.SourceGuid)})));
      !r)
    return r;
  if (auto r = MovePlayRecords(c, m.SourceGuid, m.MediaTargetGuid); !r) return r;
  if (auto r = MoveFavorites(c, m.SourceGuid, m.MediaTargetGuid); !r) return r;

  // Read now, because the row is gone by the time the two times are compared.
  auto sourceTime = CreateTimeOf(c, m.SourceGuid);
  if (!sourceTime) return Fail(sourceTime.error());
  const db::Filter ofSource("item_guid = ?", {Value(m.SourceGuid)});
  for (const db::TableDef* table : {&tables::ItemAncestor(), &tables::ItemTag(), &tables::ItemPerson()}) {
    if (auto r = Ok(db::Delete(c, *table, ofSource)); !r) return r;
  }
  if (auto r = Ok(db::Delete(c, tables::Item(), db::Filter("guid = ?", {Value(m.SourceGuid)}))); !r) return r;

  auto targetTime = CreateTimeOf(c, m.TagTargetGuid);
  if (!targetTime) return Fail(targetTime.error());
  // The later time wins: a target at 100 and a source at 200 give 200, while a target at 300
  // stays. If either item was not found, nothing changes.
  if (*sourceTime && *targetTime && **targetTime < **sourceTime) {
    if (auto r = Ok(db::UpdateColumns(c, tables::Item(), {{"create_time", Value(**sourceTime)}},
                                      db::Filter("guid = ?", {Value(m.TagTargetGuid)})));
        !r)
      return r;
  }
  // The source's files now count for their target and its tags for theirs;
  // the source took its values with it.
  std::vector<std::string> targets = {m.MediaTargetGuid, m.TagTargetGuid};
  // Added tags may belong to items other than the two targets, so their owners are refreshed too.
  for (const ItemTag& t : m.AddTags) targets.push_back(t.ItemGuid);
  return RefreshListColumnsOfItems(c, targets);
}

Status MergeItemRows(const ItemMergeRows& merge) {
  if (merge.SourceGuid.empty() || merge.MediaTargetGuid.empty() || merge.TagTargetGuid.empty()) {
    return Fail("merge item error : guid is empty");
  }
  if (merge.SourceGuid == merge.MediaTargetGuid || merge.SourceGuid == merge.TagTargetGuid) {
    return Fail("merge item error : an item cannot be merged into itself");
  }
  return kit::LockedTx([&](db::Conn& c) { return MergeItemRowsOn(c, merge); }, "merge item error : {}");
}

}  // namespace zelk::storage
