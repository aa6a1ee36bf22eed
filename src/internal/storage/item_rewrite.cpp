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

}  // namespace

Status CommitRewrite(RewriteParts parts) {
  if (const auto& f = parts.fold; f && (f->SourceGuid.empty() || f->MediaTargetGuid.empty() ||
                                        f->SourceGuid == f->MediaTargetGuid || f->SourceGuid == f->TagTargetGuid))
    return Fail("rewrite item error : bad fold of " + f->SourceGuid);
  if ((parts.update && parts.update->Guid.empty()) || (parts.replace && parts.replace->Guid.empty()))
    return Fail("rewrite item error : guid is empty");
  return kit::LockedTx(
      [&](db::Conn& c) -> Status {
        if (parts.replace) {
          if (auto r = Done(db::Delete(c, tables::Item(), db::Filter("guid = ?", {Value(parts.replace->Guid)}))); !r)
            return r;
          if (auto r = db::Insert(c, ItemMapping(), std::move(*parts.replace)); !r) return r;
        }
        if (parts.update) {
          if (auto r = Done(db::UpdateNonZero(c, ItemMapping(), *parts.update)); !r) return r;
        }
        if (parts.fold) {
          if (auto r = MergeItemRowsOn(c, *parts.fold); !r) return r;
        }
        return InsertCommitParts(c, parts.inserts);
      },
      "rewrite item error : {}");
}

}  // namespace zelk::storage
