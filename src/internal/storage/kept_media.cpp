/*
 * Moves media rows between item_media and kept_media and reads the kept ones. KeepOn and ReturnOn
 * copy a row by a shared column list, delete the original and refresh the item's list columns;
 * they open no transaction, so the caller's must surround them or a failure between copy and
 * delete would leave the row in both tables. The lists and DelKeptMedia manage their own database
 * access. AdoptParkedRows turns rows parked under a special path into kept rows by way of KeepOn.
 */
#include "internal/storage/kept_media.h"

#include "infra/clock/clock.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/storage/item.h"
#include "internal/storage/kit.h"
#include "internal/storage/list_columns.h"
#include "internal/storage/tables.h"
#include "internal/util/paths.h"

namespace zelk::storage {

namespace {

using db::Value;

// item_media's columns, named in the order of its description: what a row
// takes along between the two tables.
const std::string& MediaColumns() {
  // Built once, on the first call. The same text names both the target and the source columns of
  // each copy, so values match by name whatever the tables' physical order. A column added to
  // item_media must exist in kept_media too, or the copies fail.
  static const std::string cols = [] {
    std::string out;
    for (const auto& c : tables::ItemMedia().columns) out += (out.empty() ? "" : ", ") + c.name;
    return out;
  }();
  return cols;
}

// Reuses the fields of ItemMedia on the other table, so kept and ordinary rows share one record
// type.
const db::Mapping<ItemMedia>& KeptMediaMapping() {
  static const db::Mapping<ItemMedia> m(tables::KeptMedia(), ItemMediaMapping().Fields());
  return m;
}

Status Exec(db::Conn& c, const db::Statement& sql, const db::Args& args) {
  return kit::Done(c.Exec(sql, args));
}

// Parked names of an earlier build: "//displaced/" + guid + the path left.
constexpr std::string_view kParked = "//displaced/";

// For "//displaced/mFilm/v/Harbour.mkv" the rest is "mFilm/v/Harbour.mkv", and the text from its
// first slash on is "/v/Harbour.mkv". With no slash after the guid the answer is empty. The
// argument must start with kParked.
std::string ParkedFrom(std::string_view parked) {
  const std::string_view rest = parked.substr(kParked.size());
  const auto slash = rest.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
}

}  // namespace

std::vector<ItemMedia> ListKeptMedia(const std::string& libraryGuid) {
  db::Select q(tables::KeptMedia());
  q.Where("library_guid = ?", {Value(libraryGuid)}).OrderBy("path");
  return kit::List(KeptMediaMapping(), q, "list kept media error : {}");
}

std::vector<ItemMedia> ListKeptMediaOfItem(const std::string& itemGuid) {
  db::Select q(tables::KeptMedia());
  q.Where("item_guid = ?", {Value(itemGuid)});
  return kit::List(KeptMediaMapping(), q, "list kept media error : {}");
}

std::vector<ItemMedia> ListKeptMediaByFileHash(const std::string& fileHash, const std::string& libraryGuid,
                                               const std::string& lan, bool plainVideos) {
  db::Select q(tables::KeptMedia());
  // Limited to the kept row's columns, as the joined item has columns of the same names, such as
  // guid and path.
  q.Columns("kept_media.*")
      .Join("JOIN item ON item.guid = kept_media.item_guid")
      .Where("kept_media.file_hash = ? AND kept_media.library_guid = ?", {Value(fileHash), Value(libraryGuid)});
  // An empty language means no restriction, while a given one must equal the item's exactly.
  if (!lan.empty()) q.Where("item.lan = ?", {Value(lan)});
  if (!plainVideos) q.Where("item.type != ?", {Value(std::string(itemtype::Video.Name()))});
  q.OrderBy("kept_media.path");
  return kit::List(KeptMediaMapping(), q, "list kept media by file hash error : {}");
}

Expected<bool> HasKeptMedia(const std::string& libraryGuid) {
  db::Select q(tables::KeptMedia());
  q.Where("library_guid = ?", {Value(libraryGuid)});
  auto n = kit::Count(q);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Expected<std::optional<ItemMedia>> DelKeptMedia(const std::string& guid) {
  std::optional<ItemMedia> out;
  auto r = kit::LockedTx(
      [&](db::Conn& c) -> Status {
        // Cleared at the start, so the result reflects this run of the body alone.
        out.reset();
        const db::Filter at("guid = ?", {Value(guid)});
        auto stored = db::First(c, KeptMediaMapping(), at);
        // A row that is not kept is no failure: the transaction succeeds and the result stays
        // empty.
        if (!stored) return stored.error().IsNotFound() ? Status{} : std::unexpected(stored.error());
        if (auto s = kit::Done(db::Delete(c, tables::KeptMedia(), at)); !s) return s;
        out = std::move(*stored);
        return {};
      },
      "delete kept media error : {}");
  // The row may already be in `out` when the transaction fails, so the error is checked first and
  // the row is not reported as deleted.
  if (!r) return std::unexpected(r.error());
  return out;
}

Status KeepOn(db::Conn& c, const std::string& guid, const std::string& libraryGuid) {
  // Asked while the row is still in item_media; after the delete its item could not be found this
  // way.
  auto items = ItemsOfMedia(c, {guid});
  if (!items) return std::unexpected(items.error());
  const std::string& cols = MediaColumns();
  // The two placeholders in the select list fill library_guid and kept_time; the third picks the
  // row. If no row has that guid, nothing is copied.
  if (auto s = Exec(c,
                    db::SqlGen::Make("INSERT INTO kept_media (" + cols + ", library_guid, kept_time) SELECT " + cols +
                                     ", ?, ? FROM item_media WHERE guid = ?"),
                    {Value(libraryGuid), Value(clock::NowMillis()), Value(guid)});
      !s)
    return s;
  if (auto s = Exec(c, db::Sql("DELETE FROM item_media WHERE guid = ?"), {Value(guid)}); !s) return s;
  // The item's newest video may have been this row's.
  return RefreshListColumnsOfItems(c, *items);
}

Expected<bool> KeptOn(db::Conn& c, const std::string& guid, const std::string& fileHash) {
  // Both must match: a row kept under this guid with another hash counts as not kept.
  auto n = c.Query(db::Sql("SELECT count(*) FROM kept_media WHERE guid = ? AND file_hash = ?"),
                   {Value(guid), Value(fileHash)});
  if (!n) return std::unexpected(n.error());
  return !n->rows.empty() && db::AsInt(n->rows[0][0]) > 0;
}

Expected<std::string> ReturnOn(db::Conn& c, const std::string& guid, const std::string& to) {
  auto kept = c.Query(db::Sql("SELECT item_guid, path FROM kept_media WHERE guid = ?"), {Value(guid)});
  if (!kept) return std::unexpected(kept.error());
  if (kept->rows.empty()) return Fail("return kept media error : " + guid + " is not kept");
  // The item and the old path are read up front, because the kept row is deleted below and both
  // are needed after that.
  const Value itemGuid = kept->rows[0][0];
  const std::string from = db::AsText(kept->rows[0][1]);
  const std::string& cols = MediaColumns();
  if (auto s = Exec(
          c,
          db::SqlGen::Make("INSERT INTO item_media (" + cols + ") SELECT " + cols + " FROM kept_media WHERE guid = ?"),
          {Value(guid)});
      !s)
    return std::unexpected(s.error());
  if (auto s = Exec(c, db::Sql("DELETE FROM kept_media WHERE guid = ?"), {Value(guid)}); !s)
    return std::unexpected(s.error());
  // The copy brought the old path along, so the new place is written once the row is back.
  if (auto s = Exec(c, db::Sql("UPDATE item_media SET path = ?, dir = ?, update_time = ? WHERE guid = ?"),
                    {Value(to), Value(DirOfPath(to)), Value(clock::NowMillis()), Value(guid)});
      !s)
    return std::unexpected(s.error());
  // The item follows if it stands at the old path or has no other row in item_media; rows still
  // kept do not count. Going from "/v/a.mkv" to "/v/b.mkv", a filename "a.mkv" becomes "b.mkv",
  // while a different filename stays. The parameters are numbered because several occur more than
  // once.
  if (auto s = Exec(c,
                    // Its only file names the item wherever another row's move took the item's path.
                    db::Sql("UPDATE item SET path = ?1, dir = ?2, filename = CASE WHEN filename = ?3 THEN ?4 ELSE "
                            "filename END WHERE guid = ?5 AND (path = ?6 OR NOT EXISTS (SELECT 1 FROM item_media "
                            "WHERE item_guid = ?5 AND guid != ?7))"),
                    {Value(to), Value(ItemDirOf(to)), Value(std::string(util::Base(from))),
                     Value(std::string(util::Base(to))), itemGuid, Value(from), Value(guid)});
      !s)
    return std::unexpected(s.error());
  if (auto s = RefreshListColumnsOfItems(c, {db::AsText(itemGuid)}); !s) return std::unexpected(s.error());
  return from;
}

namespace {

Status AdoptParkedOn(db::Conn& c) {
  // The character after "/" in ASCII is "0", so this half-open range holds exactly the paths
  // beginning with "//displaced/". The subquery finds the item's library, or an empty text when it
  // has none.
  auto parked =
      c.Query(db::Sql("SELECT m.guid, m.path, m.item_guid, ifnull((SELECT ia.ancestor_guid FROM "
                      "item_ancestor ia JOIN item l ON l.guid = ia.ancestor_guid AND l.type = 'MediaDB' "
                      "WHERE ia.item_guid = m.item_guid LIMIT 1), '') FROM item_media m "
                      "WHERE m.path >= '//displaced/' AND m.path < '//displaced0'"));
  if (!parked) return std::unexpected(parked.error());
  for (const auto& row : parked->rows) {
    const std::string name = db::AsText(row[1]);
    const std::string from = ParkedFrom(name);
    // With no path behind the guid there is nothing to restore, so the row stays where it is.
    if (from.empty()) continue;
    // KeepOn copies the parked path as it stands; the update after it puts the real path and
    // directory on the kept row.
    if (auto s = KeepOn(c, db::AsText(row[0]), db::AsText(row[3])); !s) return s;
    if (auto s = Exec(c, db::Sql("UPDATE kept_media SET path = ?, dir = ? WHERE guid = ?"),
                      {Value(from), Value(DirOfPath(from)), row[0]});
        !s)
      return s;
    // The item is changed only while it names this very parked place, so an item at another path
    // keeps it.
    if (auto s =
            Exec(c, db::Sql("UPDATE item SET path = ? WHERE guid = ? AND path = ?"), {Value(from), row[2], row[1]});
        !s)
      return s;
  }
  return {};
}

}  // namespace

Status AdoptParkedRows(db::Conn& c) {
  // A cheap look first, so that a start with nothing parked takes no write lock.
  auto any =
      c.Query(db::Sql("SELECT 1 FROM item_media WHERE path >= '//displaced/' AND path < '//displaced0' LIMIT 1"));
  if (!any) return std::unexpected(any.error());
  if (any->rows.empty()) return {};
  // IMMEDIATE makes SQLite take the write lock at once, so no other writer can come between the
  // reading of the parked rows and their move.
  if (auto r = c.Exec(db::Sql("BEGIN IMMEDIATE")); !r) return std::unexpected(r.error());
  Status done = AdoptParkedOn(c);
  if (done) {
    if (auto r = c.Exec(db::Sql("COMMIT")); !r) done = std::unexpected(r.error());
  }
  // Reached after a failed COMMIT as well. The rollback's own result is dropped so that the caller
  // gets the first error.
  if (!done) (void)c.Exec(db::Sql("ROLLBACK"));
  return done;
}

}  // namespace zelk::storage
