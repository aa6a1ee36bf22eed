/*
 * Rewrites the paths stored in the database when a file or folder gets a new path. MoveOn does the
 * work table by table inside the caller's transaction and notes in a PathMove the items, media and
 * subtitles it touched; a swap is three such moves through a parked name. The operations that take
 * a HeldRow first check, in the same transaction as the writes, that the row still stands as the
 * caller knows it. When it doesn't, they write nothing and return an empty optional, which is not
 * an error.
 */
#include "internal/storage/path_move.h"

#include "infra/clock/clock.h"
#include "infra/textx/textx.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/storage/internal.h"
#include "internal/storage/item.h"
#include "internal/storage/kept_media.h"
#include "internal/storage/kit.h"
#include "internal/storage/list_columns.h"
#include "internal/storage/media_file.h"
#include "internal/storage/tables.h"
#include "internal/util/paths.h"

namespace zelk::storage {

namespace {

using db::Value;

Status MoveExec(db::Conn& c, db::Sql sql, const db::Args& args) {
  return kit::Done(c.Exec(sql, args));
}

// The arguments that select the rows a move takes along: the path itself
// and, for a folder, everything below it (for a file the range is empty).
db::Args ScopeArgs(const std::string& path, bool isDir) {
  // Three values come back in both cases, so that one SQL text serves files and folders. For a
  // file the range asks for a path both greater and less than itself, which no row meets.
  if (!isDir) return {Value(path), Value(path), Value(path)};
  auto [lower, upper] = BelowBounds(path);
  return {Value(path), Value(lower), Value(upper)};
}

// Items other than libraries and the folder items that the folder's move
// already took along (for a file: other than libraries and folders).
Status MoveItemRows(db::Conn& c, const std::string& from, const std::string& to, bool isDir, PathMove& out) {
  std::vector<Value> skipped{Value(itemtype::MediaDB.Name()), Value(itemtype::Directory.Name())};
  // For a folder, MoveOn has run the folder item updates before this, so Video rows are left out
  // here. For a file those updates don't run, and a Video row at the path has to be moved by this
  // query.
  if (isDir) skipped.push_back(Value(itemtype::Video.Name()));
  // The skipped types go in as one value, which json_each unfolds in the SQL. It must come first,
  // ahead of the three scope values, to match the order of the placeholders.
  db::Args args{db::List{skipped}};
  for (auto& a : ScopeArgs(from, isDir)) args.push_back(std::move(a));
  auto rows = c.Query(db::Sql("SELECT guid, path, ifnull(filename, '') FROM item "
                              "WHERE type NOT IN (SELECT value FROM json_each(?)) "
                              "AND (path = ? OR (path > ? AND path < ?))"),
                      args);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : rows->rows) {
    const std::string guid = db::AsText(row[0]);
    const std::string path = db::AsText(row[1]);
    const std::string target = Rerooted(path, from, to);
    std::string filename = db::AsText(row[2]);
    // Only the item at the moved path itself can change its filename, and only if it still equals
    // the old base name. Moving /m/a.mkv to /m/b.mkv turns "a.mkv" into "b.mkv", while a different
    // filename stays. An item below a moved folder keeps its own.
    if (path == from && filename == util::Base(from)) filename = std::string(util::Base(to));
    if (auto s = MoveExec(c, "UPDATE item SET path = ?, dir = ?, filename = ? WHERE guid = ?",
                          {Value(target), Value(ItemDirOf(target)), Value(filename), Value(guid)});
        !s)
      return s;
    out.ItemGuids.push_back(guid);
  }
  return {};
}

// Moves the media rows at or below `from` and notes for each its guid, its item and both paths, so
// that the caller can follow every row. The time is read once, so all rows of one move carry the
// same update_time.
Status MoveMediaRows(db::Conn& c, const std::string& from, const std::string& to, bool isDir, PathMove& out) {
  auto rows = c.Query(db::Sql("SELECT guid, item_guid, path FROM item_media "
                              "WHERE path = ? OR (path > ? AND path < ?)"),
                      ScopeArgs(from, isDir));
  if (!rows) return std::unexpected(rows.error());
  const std::int64_t now = clock::NowMillis();
  for (const auto& row : rows->rows) {
    MovedMedia m{.Guid = db::AsText(row[0]), .ItemGuid = db::AsText(row[1]), .OldPath = db::AsText(row[2])};
    m.NewPath = Rerooted(m.OldPath, from, to);
    if (auto s = MoveExec(c, "UPDATE item_media SET path = ?, dir = ?, update_time = ? WHERE guid = ?",
                          {Value(m.NewPath), Value(DirOfPath(m.NewPath)), Value(now), Value(m.Guid)});
        !s)
      return s;
    out.Media.push_back(std::move(m));
  }
  return {};
}

// A column of plain paths, keyed by the row's guid: its select and update.
struct PathColumn {
  db::Sql select;
  db::Sql update;
};

// MovePathColumn relies on the shape of these statements: a select returns the guid and then the
// path, and takes the three values of ScopeArgs; an update takes the new path and then the guid. A
// task with both files under the moved path is updated once by each entry.
constexpr PathColumn kPathColumns[] = {
    {"SELECT guid, media_file FROM download_task WHERE media_file = ? OR (media_file > ? AND media_file < ?)",
     "UPDATE download_task SET media_file = ? WHERE guid = ?"},
    {"SELECT guid, output_file FROM download_task WHERE output_file = ? OR (output_file > ? AND output_file < ?)",
     "UPDATE download_task SET output_file = ? WHERE guid = ?"},
};

// Unlike the media and subtitle moves, this one notes nothing in the PathMove, so the caller
// doesn't learn which rows changed.
Status MovePathColumn(db::Conn& c, const PathColumn& column, const std::string& from, const std::string& to,
                      bool isDir) {
  auto rows = c.Query(column.select, ScopeArgs(from, isDir));
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : rows->rows) {
    if (auto s = kit::Done(c.Exec(column.update, {Value(Rerooted(db::AsText(row[1]), from, to)), row[0]})); !s)
      return s;
  }
  return {};
}

// Subtitle files found beside the videos. A media file that already has a
// row for the file at its new place (its folder was read again while the
// file was on its way) loses that one: the moving row is the one a user may
// have chosen.
Status MoveSubtitleRows(db::Conn& c, const std::string& from, const std::string& to, bool isDir, PathMove& out) {
  auto rows = c.Query(db::Sql("SELECT guid, filepath, media_guid FROM media_stream "
                              "WHERE filepath = ? OR (filepath > ? AND filepath < ?)"),
                      ScopeArgs(from, isDir));
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : rows->rows) {
    const std::string target = Rerooted(db::AsText(row[1]), from, to);
    // The guid test spares the moving row itself, and the media_guid test leaves alone the rows
    // that other media files have for the same subtitle path.
    if (auto s = MoveExec(c, "DELETE FROM media_stream WHERE media_guid = ? AND filepath = ? AND guid != ?",
                          {row[2], Value(target), row[0]});
        !s)
      return s;
    if (auto s = MoveExec(c, "UPDATE media_stream SET filepath = ? WHERE guid = ?", {Value(target), row[0]}); !s)
      return s;
    // Both lists grow together, so equal positions speak of the same row. A media file with
    // several moved subtitles appears in SubtitleMedia once for each.
    out.SubtitleMedia.push_back(db::AsText(row[2]));
    out.SubtitleRows.push_back(db::AsText(row[0]));
  }
  return {};
}

// Moves the media_delete records at or below `from`. These are addressed by library and path
// instead of a guid, so the update has to name the old path to find its row.
Status MoveRemovedRecords(db::Conn& c, const std::string& from, const std::string& to, bool isDir) {
  auto rows = c.Query(db::Sql("SELECT ancestor_guid, media_path FROM media_delete "
                              "WHERE media_path = ? OR (media_path > ? AND media_path < ?)"),
                      ScopeArgs(from, isDir));
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : rows->rows) {
    const std::string target = Rerooted(db::AsText(row[1]), from, to);
    // One record per library and path: what lies there now is what moved there.
    if (auto s =
            MoveExec(c, "DELETE FROM media_delete WHERE ancestor_guid = ? AND media_path = ?", {row[0], Value(target)});
        !s)
      return s;
    if (auto s =
            MoveExec(c, "UPDATE media_delete SET media_path = ?, dir = ? WHERE ancestor_guid = ? AND media_path = ?",
                     {Value(target), Value(DirOfPath(target)), row[0], row[1]});
        !s)
      return s;
  }
  return {};
}

}  // namespace

// Puts `newPath` in place of the leading `oldPath`. `path` must be at or below `oldPath`; only its
// length is looked at, not its beginning. With "/m/a/" moved to "/n", "/m/a/x.mkv" is cut after
// the 4 characters of "/m/a", and "/x.mkv" is appended to give "/n/x.mkv". A path no longer than
// the old one is taken to be the moved path itself.
std::string Rerooted(const std::string& path, const std::string& oldPath, const std::string& newPath) {
  const std::string from = std::string(textx::TrimTrailingSlashes(oldPath));
  const std::string to = std::string(textx::TrimTrailingSlashes(newPath));
  if (path.size() <= from.size()) return to;
  // The rest has to begin with a slash. Below the root, the root's own slash is that separator, so
  // nothing is cut: "/x.mkv" moved from "/" to "/n" becomes "/n/x.mkv".
  const std::string rest = path.substr(from == "/" ? 0 : from.size());
  // Joining to the root would double the slash and give "//x.mkv".
  if (to == "/") return rest;
  return to + rest;
}

namespace {

// The whole of one move inside the caller's transaction.
Status MoveOn(db::Conn& c, const std::string& from, const std::string& to, bool isDir, PathMove& out) {
  if (isDir) {
    auto renamed = UpdateLogicItemByPathOn(c, from, to);
    if (!renamed) return std::unexpected(renamed.error());
    // This assigns the list where the later steps append to it, so the folder's items have to be
    // handled before MoveItemRows.
    out.ItemGuids = std::move(*renamed);
    if (auto s = MoveLogicItemsBelowPathOn(c, from, to, out.Folders); !s) return s;
    // The folders below are reported twice: in Folders with their details, and here by guid, so
    // that ItemGuids also covers them.
    for (const auto& f : out.Folders) out.ItemGuids.push_back(f.ItemGuid);
  }
  if (auto s = MoveItemRows(c, from, to, isDir, out); !s) return s;
  if (auto s = MoveMediaRows(c, from, to, isDir, out); !s) return s;
  if (auto s = MoveSubtitleRows(c, from, to, isDir, out); !s) return s;
  for (const PathColumn& column : kPathColumns) {
    if (auto s = MovePathColumn(c, column, from, to, isDir); !s) return s;
  }
  return MoveRemovedRecords(c, from, to, isDir);
}

// The media rows that went on from the parking name, as moved from `from`.
void Restart(PathMove& moved, const std::string& from) {
  // A swap moves files only, so each of these rows stood at exactly `from`, and one path fits them
  // all.
  for (auto& m : moved.Media) m.OldPath = from;
}

// The whole of one swap inside the caller's transaction. The first file's
// rows wait under a name no file can have (a path with an empty component,
// never a cleaned path's) while the second's take their place.
Status SwapOn(db::Conn& c, const std::string& first, const std::string& second, std::pair<PathMove, PathMove>& out) {
  // Moving the first file straight onto the second would leave both files' rows at one path, where
  // the next move couldn't tell them apart, and would delete the second's media_delete records.
  // With a.mkv and b.mkv, a's rows go to "a.mkv//swap", b's rows to a.mkv, and the parked ones to
  // b.mkv. A filename that followed the first step became the parked path's base name, so the
  // third step recognizes it and renames it again.
  const std::string parked = first + "//swap";
  PathMove parkedMove;
  if (auto s = MoveOn(c, first, parked, false, parkedMove); !s) return s;
  if (auto s = MoveOn(c, second, first, false, out.second); !s) return s;
  if (auto s = MoveOn(c, parked, second, false, out.first); !s) return s;
  // The third step noted the parked name as OldPath, which means nothing to a caller. parkedMove
  // is let go, as the third step reports the same media rows.
  Restart(out.first, first);
  return {};
}

}  // namespace

// Moves a file or, with `isDir`, a folder and what lies below it. Trailing slashes are trimmed
// first, because the queries compare paths exactly and would miss "/m/a" when asked for "/m/a/".
Expected<PathMove> MoveStoredPaths(const std::string& oldPath, const std::string& newPath, bool isDir) {
  PathMove out;
  if (oldPath.empty() || newPath.empty()) return Fail("move paths error : path is empty");
  const std::string from = std::string(textx::TrimTrailingSlashes(oldPath));
  const std::string to = std::string(textx::TrimTrailingSlashes(newPath));
  auto r = kit::LockedTx(
      [&](db::Conn& c) -> Status {
        // The steps append to `out`, so it starts empty here: if the body were run again, entries
        // of the earlier run would otherwise remain.
        out = {};
        return MoveOn(c, from, to, isDir, out);
      },
      "move stored paths error : {}");
  if (!r) return std::unexpected(r.error());
  return out;
}

// Swaps two files; folders are not handled, since SwapOn moves each path without what lies below
// it. The paths are compared and used as given, with no trimming. In the result, `first` tells
// where the first file's rows went.
Expected<std::pair<PathMove, PathMove>> SwapStoredPaths(const std::string& first, const std::string& second) {
  if (first.empty() || second.empty() || first == second) return Fail("swap paths error : paths are empty or equal");
  std::pair<PathMove, PathMove> out;
  auto r = kit::LockedTx(
      [&](db::Conn& c) -> Status {
        out = {};
        return SwapOn(c, first, second, out);
      },
      "swap stored paths error : {}");
  if (!r) return std::unexpected(r.error());
  return out;
}

namespace {

// Whether the row stands as held (a kept row: is kept with its hash).
Expected<bool> Holds(db::Conn& c, const HeldRow& row) {
  // An empty Path marks a kept row, which has no place to compare. Any other row must match by
  // guid, path and hash together, so one that was moved or whose hash changed no longer counts as
  // held.
  if (row.Path.empty()) return KeptOn(c, row.Guid, row.FileHash);
  auto n = c.Query(db::Sql("SELECT count(*) FROM item_media WHERE guid = ? AND path = ? AND file_hash = ?"),
                   {Value(row.Guid), Value(row.Path), Value(row.FileHash)});
  if (!n) return std::unexpected(n.error());
  return !n->rows.empty() && db::AsInt(n->rows[0][0]) > 0;
}

// Whether no media row of the library stands at `path`.
Expected<bool> NoneAt(db::Conn& c, const std::string& path, const std::string& libraryGuid) {
  // Only media whose item has this library as an ancestor counts, so a row at the same path in
  // another library doesn't stand in the way.
  auto n = c.Query(db::Sql("SELECT count(*) FROM item_media m JOIN item_ancestor ia ON ia.item_guid = m.item_guid "
                           "WHERE m.path = ? AND ia.ancestor_guid = ?"),
                   {Value(path), Value(libraryGuid)});
  if (!n) return std::unexpected(n.error());
  return n->rows.empty() || db::AsInt(n->rows[0][0]) == 0;
}

// The row goes, as DelItemMediaAt deletes it.
Expected<ItemMedia> DropOn(db::Conn& c, const HeldRow& row) {
  const db::Filter at("guid = ?", {Value(row.Guid)});
  // The row and its items are read while the row is still there. The list columns are refreshed
  // after the delete, so that they are worked out without it.
  auto stored = db::First(c, ItemMediaMapping(), at);
  if (!stored) return std::unexpected(stored.error());
  auto items = ItemsOfMedia(c, {row.Guid});
  if (!items) return std::unexpected(items.error());
  if (auto s = kit::Done(db::Delete(c, tables::ItemMedia(), at)); !s) return std::unexpected(s.error());
  if (auto s = RefreshListColumnsOfItems(c, *items); !s) return std::unexpected(s.error());
  return std::move(*stored);
}

}  // namespace

// Gives an item that still has `from` as its path the path of the earliest created media row it
// has left. An item with no media left stays as it is, and that counts as success.
Status RepointItemPath(const std::string& itemGuid, const std::string& from) {
  return kit::LockedTx(
      [&](db::Conn& c) -> Status {
        auto left = c.Query(db::Sql("SELECT path FROM item_media WHERE item_guid = ? ORDER BY create_time LIMIT 1"),
                            {Value(itemGuid)});
        if (!left) return std::unexpected(left.error());
        if (left->rows.empty()) return {};
        const std::string to = db::AsText(left->rows[0][0]);
        // The final path test leaves alone an item whose path is no longer `from`. As in
        // MoveItemRows, the filename follows only if it equals the old base name: "a.mkv" becomes
        // "b.mkv", another name stays.
        return MoveExec(c,
                        "UPDATE item SET path = ?, dir = ?, filename = CASE WHEN filename = ? THEN ? ELSE filename "
                        "END WHERE guid = ? AND path = ?",
                        {Value(to), Value(ItemDirOf(to)), Value(std::string(util::Base(from))),
                         Value(std::string(util::Base(to))), Value(itemGuid), Value(from)});
      },
      "repoint item path error : {}");
}

// Swaps two files if both rows still stand as held. Kept rows are refused up front, since their
// empty Path gives SwapOn nothing to select by. The check names two rows, but the swap goes by
// path and takes along whatever other rows stand there.
Expected<std::optional<std::pair<PathMove, PathMove>>> SwapHeldPaths(const HeldRow& first, const HeldRow& second) {
  if (first.Path.empty() || second.Path.empty() || first.Path == second.Path)
    return Fail("swap paths error : paths are empty or equal");
  std::optional<std::pair<PathMove, PathMove>> out;
  auto r = kit::LockedTx(
      [&](db::Conn& c) -> Status {
        out.reset();
        for (const HeldRow* row : {&first, &second}) {
          auto held = Holds(c, *row);
          if (!held) return std::unexpected(held.error());
          // Leaving here ends the transaction without an error and with `out` empty, which tells
          // the caller that the rows have changed.
          if (!*held) return {};
        }
        std::pair<PathMove, PathMove> moves;
        if (auto s = SwapOn(c, first.Path, second.Path, moves); !s) return s;
        out = std::move(moves);
        return {};
      },
      "swap stored paths error : {}");
  if (!r) return std::unexpected(r.error());
  return out;
}

// Moves a row to `to`, after parking or deleting the row that stands there. `moving` may be a kept
// row, with an empty Path, which is then brought back to `to`. A displaced row has to be held at
// exactly `to`, so it can't be a kept one.
Expected<std::optional<MovedOver>> MoveHeldOver(const HeldRow& moving, const std::string& to,
                                                const std::optional<HeldRow>& displaced, Displacement how,
                                                const std::string& libraryGuid) {
  if (to.empty() || moving.Path == to) return Fail("move paths error : paths are empty or equal");
  if (displaced && displaced->Path != to) return Fail("move paths error : the displaced row is not at the target");
  std::optional<MovedOver> out;
  auto r = kit::LockedTx(
      [&](db::Conn& c) -> Status {
        out.reset();
        auto held = Holds(c, moving);
        if (!held) return std::unexpected(held.error());
        if (!*held) return {};
        // With no displaced row given, the caller takes the target to be free. That is checked
        // too, so a row of the library that has come to `to` since then stops the move.
        held = displaced ? Holds(c, *displaced) : NoneAt(c, to, libraryGuid);
        if (!held) return std::unexpected(held.error());
        if (!*held) return {};
        MovedOver over;
        // The displaced row gives way before the other arrives, so the two don't stand at `to`
        // together. Its item is looked up before KeepOn changes the row.
        if (displaced && how == Displacement::Park) {
          auto item = c.Query(db::Sql("SELECT item_guid FROM item_media WHERE guid = ?"), {Value(displaced->Guid)});
          if (!item) return std::unexpected(item.error());
          if (!item->rows.empty()) over.KeptItem = db::AsText(item->rows[0][0]);
          if (auto s = KeepOn(c, displaced->Guid, libraryGuid); !s) return s;
          over.KeptFrom = to;
        } else if (displaced) {
          auto dropped = DropOn(c, *displaced);
          if (!dropped) return std::unexpected(dropped.error());
          over.Dropped = std::move(*dropped);
        }
        // A kept row has no path for MoveOn to select by. ReturnOn puts it back and yields the
        // path to report as the old one, and the PathMove is filled in by hand with this one media
        // row and its item.
        if (moving.Path.empty()) {
          auto from = ReturnOn(c, moving.Guid, to);
          if (!from) return std::unexpected(from.error());
          over.From = *from;
          auto row = c.Query(db::Sql("SELECT item_guid FROM item_media WHERE guid = ?"), {Value(moving.Guid)});
          if (!row) return std::unexpected(row.error());
          const std::string item = row->rows.empty() ? std::string() : db::AsText(row->rows[0][0]);
          over.Moved.Media.push_back({.Guid = moving.Guid, .ItemGuid = item, .OldPath = *from, .NewPath = to});
          over.Moved.ItemGuids.push_back(item);
        } else {
          over.From = moving.Path;
          if (auto s = MoveOn(c, moving.Path, to, false, over.Moved); !s) return s;
        }
        // Set only after every step has succeeded, so a filled result means that the whole move
        // was carried out.
        out = std::move(over);
        return {};
      },
      "move stored paths error : {}");
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace zelk::storage
