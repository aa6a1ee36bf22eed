/*
 * Carries out the multi-step rewrites of catalogue items, each inside one locked transaction whose
 * steps pass the same connection along. Bad guids are refused before the transaction opens; after
 * that, the first step that returns an error ends the work and undoes the earlier steps. Steps
 * that change what an item's list columns are derived from are followed by a refresh of those
 * columns in the same transaction.
 */
#include "internal/storage/item_rewrite.h"

#include "internal/storage/internal.h"
#include "internal/storage/kit.h"
#include "internal/storage/list_columns.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

using db::Value;

Status Done(const Expected<std::int64_t>& r) {
  return kit::Done(r);
}

}  // namespace

Status CommitRewrite(RewriteParts parts) {
  // An empty tag target passes: the source is known to be non-empty by then, so the two cannot be
  // equal.
  if (const auto& f = parts.fold; f && (f->SourceGuid.empty() || f->MediaTargetGuid.empty() ||
                                        f->SourceGuid == f->MediaTargetGuid || f->SourceGuid == f->TagTargetGuid))
    return Fail("rewrite item error : bad fold of " + f->SourceGuid);
  if ((parts.update && parts.update->Guid.empty()) || (parts.replace && parts.replace->Guid.empty()))
    return Fail("rewrite item error : guid is empty");
  return kit::LockedTx(
      [&](db::Conn& c) -> Status {
        for (const auto& guid : parts.clearTagsAndPeople) {
          const db::Filter ofItem("item_guid = ?", {Value(guid)});
          for (const db::TableDef* table : {&tables::ItemTag(), &tables::ItemPerson()}) {
            if (auto r = Done(db::Delete(c, *table, ofItem)); !r) return r;
          }
        }
        if (auto r = RefreshListColumnsOfItems(c, parts.clearTagsAndPeople); !r) return r;
        // Looked up before the deletes, because a stream's guid no longer leads to its media file
        // once its row is gone.
        auto dropped = MediaOfStreams(c, parts.dropStreams);
        if (!dropped) return std::unexpected(dropped.error());
        for (const auto& guid : parts.dropStreams) {
          if (auto r = Done(db::Delete(c, tables::MediaStream(), db::Filter("guid = ?", {Value(guid)}))); !r) return r;
        }
        if (auto r = RefreshListColumnsOfMedia(c, *dropped); !r) return r;
        if (parts.replace) {
          if (parts.keepCreateTime) {
            // Read before the delete below, which takes the old creation time with it. Without a
            // former row the time given in `replace` stands.
            auto before = CreateTimeOf(c, parts.replace->Guid);
            if (!before) return Fail(before.error());
            if (*before) parts.replace->CreateTime = **before;
          }
          if (auto r = Done(db::Delete(c, tables::Item(), db::Filter("guid = ?", {Value(parts.replace->Guid)}))); !r)
            return r;
          // Copied first, as the insert moves the item away and the refresh still needs its guid.
          const std::string guid = parts.replace->Guid;
          if (auto r = db::Insert(c, ItemMapping(), std::move(*parts.replace)); !r) return r;
          // The row written again starts without the value its files give it.
          if (auto r = RefreshListColumnsOfItems(c, {guid}); !r) return r;
        }
        if (parts.update) {
          // Runs after the replacement, so both may name the same item: the update then lays its
          // non-zero fields over the new row.
          if (auto r = Done(db::UpdateNonZero(c, ItemMapping(), *parts.update)); !r) return r;
        }
        if (parts.fold) {
          if (auto r = MergeItemRowsOn(c, *parts.fold); !r) return r;
        }
        return InsertCommitParts(c, parts.inserts);
      },
      "rewrite item error : {}");
}

Status SplitMediaOntoNewItem(Item item, ItemAncestor link, const std::string& mediaGuid) {
  if (item.Guid.empty() || mediaGuid.empty()) return Fail("split media error : guid is empty");
  CommitParts parts{.items = {std::move(item)}, .ancestors = {std::move(link)}};
  // Taken from `parts`, since `item` has been moved from.
  const std::string target = parts.items.front().Guid;
  return kit::LockedTx(
      [&](db::Conn& c) -> Status {
        if (auto r = InsertCommitParts(c, parts); !r) return r;
        // The former owner has to be read before the update overwrites item_guid; it loses a file,
        // so its list columns are refreshed along with the new item's.
        auto from = ItemsOfMedia(c, {mediaGuid});
        if (!from) return std::unexpected(from.error());
        auto moved = db::UpdateColumns(c, tables::ItemMedia(), {{"item_guid", Value(target)}},
                                       db::Filter("guid = ?", {Value(mediaGuid)}));
        if (!moved) return std::unexpected(moved.error());
        // An unknown media guid updates no row. Failing here also takes back the item and link
        // inserted above.
        if (*moved != 1) return Fail("split media error : no media file " + mediaGuid);
        from->push_back(target);
        return RefreshListColumnsOfItems(c, *from);
      },
      "split media error : {}");
}

}  // namespace zelk::storage
