#include "internal/storage/item_rewrite.h"

#include "internal/storage/internal.h"
#include "internal/storage/kit.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

using db::Value;

Status Done(const Expected<std::int64_t>& r) {
  return kit::Done(r);
}

Status Fold(db::Conn& c, const ItemFold& f) {
  const Value source(f.Source);
  if (!f.TimeTarget.empty()) {
    auto r = c.Exec(db::Sql("UPDATE item SET create_time = (SELECT create_time FROM item WHERE guid = ?) "
                            "WHERE guid = ? AND create_time < (SELECT create_time FROM item WHERE guid = ?)"),
                    {source, Value(f.TimeTarget), source});
    if (!r) return std::unexpected(r.error());
  }
  if (auto r = Done(db::UpdateColumns(c, tables::ItemMedia(), {{"item_guid", Value(f.MediaTarget)}},
                                      db::Filter("item_guid = ?", {source})));
      !r)
    return r;
  if (auto r = MovePlayRecords(c, f.Source, f.MediaTarget); !r) return r;
  for (const auto* table : {&tables::ItemAncestor(), &tables::ItemTag(), &tables::ItemPerson()}) {
    if (auto r = Done(db::Delete(c, *table, db::Filter("item_guid = ?", {source}))); !r) return r;
  }
  return Done(db::Delete(c, tables::Item(), db::Filter("guid = ?", {source})));
}

}  // namespace

Status CommitRewrite(RewriteParts parts) {
  if (parts.fold && (parts.fold->Source.empty() || parts.fold->Source == parts.fold->MediaTarget))
    return Fail("rewrite item error : bad fold of " + parts.fold->Source);
  if (parts.update && parts.update->Guid.empty()) return Fail("rewrite item error : guid is empty");
  return kit::LockedTx(
      [&](db::Conn& c) -> Status {
        if (parts.update) {
          if (auto r = Done(db::UpdateNonZero(c, ItemMapping(), *parts.update)); !r) return r;
        }
        if (parts.fold) {
          if (auto r = Fold(c, *parts.fold); !r) return r;
        }
        return InsertCommitParts(c, parts.inserts);
      },
      "rewrite item error : {}");
}

}  // namespace zelk::storage
