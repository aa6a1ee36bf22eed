/*
 * Deletes a catalogue item together with the rows that hang on it, and moves folder and video
 * items when the folder above them changes its path. Either job is a series of statements inside
 * one transaction, and the first failing statement ends the series with its error. Order matters
 * throughout: rows that lead to other rows are read or used before they are deleted. A deletion
 * reports the people removed because no item refers to them any more; a move reports the items
 * with their old and new paths and marks those folded into an item already there.
 */
#include "internal/storage/item_delete.h"

#include <optional>
#include <utility>

#include "infra/zlog/zlog.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/storage/internal.h"
#include "internal/storage/kit.h"
#include "internal/storage/media_file.h"

namespace zelk::storage {

namespace {

using db::Value;

// Keeps only the success or error of a statement whose rows are of no interest.
Status Run(db::Conn& c, db::Sql sql, const db::Args& args) {
  return kit::Done(c.Exec(sql, args));
}

}  // namespace

namespace {

// DeleteItemRows, or (`onlyWithoutMedia`) nothing when the item has a media
// file: the answer is then none.
Expected<std::optional<std::vector<std::string>>> DeleteRows(const std::string& itemGuid, bool onlyWithoutMedia) {
  // Both variables live outside the transaction body, which can only return a Status; they carry
  // the result out to the code after it.
  std::vector<std::string> deleted;
  bool kept = false;
  auto r = kit::LockedTx(
      [&](db::Conn& c) -> Status {
        // A run of the body starts from an empty list, so nothing from an earlier run could remain
        // in it.
        deleted.clear();
        const db::Args item{Value(itemGuid)};
        if (onlyWithoutMedia) {
          // A row a scan keeps is the item's file until the scan settles it.
          auto media = c.Query(db::Sql("SELECT (SELECT count(*) FROM item_media WHERE item_guid = ?1) + "
                                       "(SELECT count(*) FROM kept_media WHERE item_guid = ?1)"),
                               item);
          if (!media) return std::unexpected(media.error());
          kept = !media->rows.empty() && db::AsInt(media->rows.front().front()) > 0;
          // Ends the body as a success before anything is deleted; the flag then tells this case
          // from a completed deletion. One row in either table is enough, for example 0 in
          // item_media plus 1 in kept_media.
          if (kept) return {};
        }
        // The people must be read before the loop below removes the item_person rows, which are
        // the link to them. DISTINCT keeps a person with two roles on the item from being handled
        // and reported twice.
        auto persons = kit::Texts(c, db::Sql("SELECT DISTINCT person_guid FROM item_person WHERE item_guid = ?"), item);
        if (!persons) return std::unexpected(persons.error());
        // Streams and properties first: they are found through the media rows.
        // The streams' newest video duration needs no upkeep: it lives on
        // the item's row, which goes with them.
        for (db::Sql sql : {
                 db::Sql(
                     "DELETE FROM media_stream WHERE media_guid IN (SELECT guid FROM item_media WHERE item_guid = ?)"),
                 db::Sql("DELETE FROM media_property WHERE media_guid IN "
                         "(SELECT guid FROM item_media WHERE item_guid = ?)"),
                 db::Sql(
                     "DELETE FROM media_stream WHERE media_guid IN (SELECT guid FROM kept_media WHERE item_guid = ?)"),
                 db::Sql("DELETE FROM media_property WHERE media_guid IN "
                         "(SELECT guid FROM kept_media WHERE item_guid = ?)"),
                 db::Sql("DELETE FROM kept_media WHERE item_guid = ?"),
                 db::Sql("DELETE FROM item WHERE guid = ?"),
                 db::Sql("DELETE FROM item_ancestor WHERE item_guid = ?"),
                 db::Sql("DELETE FROM item_media WHERE item_guid = ?"),
                 db::Sql("DELETE FROM item_tag WHERE item_guid = ?"),
                 db::Sql("DELETE FROM item_person WHERE item_guid = ?"),
                 db::Sql("DELETE FROM item_user_favorite WHERE item_guid = ?"),
                 db::Sql("DELETE FROM item_user_play WHERE item_guid = ?"),
             }) {
          if (auto s = Run(c, sql, item); !s) return s;
        }
        for (const std::string& person : *persons) {
          // The deleted item's own links are gone by now, so this counts other items only. A
          // person on this item and one other gives 1 and stays; a person on this item alone gives
          // 0 and is removed.
          auto left = c.Query(db::Sql("SELECT count(*) FROM item_person WHERE person_guid = ?"), {Value(person)});
          if (!left) return std::unexpected(left.error());
          if (!left->rows.empty() && db::AsInt(left->rows.front().front()) > 0) continue;
          // Favourites of people are keyed by the person's zelk id.
          if (auto s = Run(c,
                           "DELETE FROM item_user_favorite WHERE item_type = 'Person' AND item_guid IN "
                           "(SELECT zelk_id FROM person WHERE guid = ? AND zelk_id != '')",
                           {Value(person)});
              !s)
            return s;
          // The person row goes last, because the statement above reads the zelk id from it.
          if (auto s = Run(c, "DELETE FROM person WHERE guid = ?", {Value(person)}); !s) return s;
          deleted.push_back(person);
        }
        return {};
      },
      "delete item rows error : {}");
  if (!r) return std::unexpected(r.error());
  // None means that a media file held the item back. An item deleted without orphaned people gives
  // an empty list instead, so callers must not treat the two alike.
  if (kept) return std::nullopt;
  return deleted;
}

}  // namespace

Expected<std::vector<std::string>> DeleteItemRows(const std::string& itemGuid) {
  auto deleted = DeleteRows(itemGuid, false);
  if (!deleted) return std::unexpected(deleted.error());
  // The first dereference opens the Expected checked above, the second the optional. The optional
  // is always filled here, since only a call with onlyWithoutMedia set can answer none.
  return std::move(**deleted);
}

Expected<std::optional<std::vector<std::string>>> DeleteItemRowsWithoutMedia(const std::string& itemGuid) {
  return DeleteRows(itemGuid, true);
}

// One row settles the question, so the query stops at the first child. A failed query is an error
// and not "no children", which matters to a caller that deletes childless parents.
Expected<bool> HasChildItem(const std::string& parentGuid) {
  auto rows = kit::WithLease([&](db::Conn& c) -> Expected<db::Rows> {
    return c.Query(db::Sql("SELECT 1 FROM item WHERE parent_guid = ? LIMIT 1"), {Value(parentGuid)});
  });
  if (!rows) return std::unexpected(rows.error());
  return !rows->rows.empty();
}

// Rewrites the paths of Directory and Video items below oldDir, in path order. All rows are read
// before the first write, so a path written in the loop is not picked up again. The item of oldDir
// itself is not touched, as both bounds are exclusive.
Status MoveLogicItemsBelowPathOn(db::Conn& c, const std::string& oldDir, const std::string& newDir,
                                 std::vector<MovedFolderItem>& moved) {
  moved.clear();
  // An empty folder name on either side is a success that moves nothing; the list has already been
  // cleared of what the caller left in it.
  if (oldDir.empty() || newDir.empty()) return {};
  auto [lower, upper] = BelowBounds(oldDir);
  // The prefix replaced below is the old folder with its "/", as the bounds have it.
  std::string newPrefix = newDir;
  while (newPrefix.size() > 1 && newPrefix.back() == '/') newPrefix.pop_back();
  // The root already ends in its slash, and adding another would give paths such as "//a.mkv".
  // Other folders end in exactly one: "/v/b//" has become "/v/b" above and is now "/v/b/".
  if (newPrefix != "/") newPrefix += "/";
  // The left join keeps items without a library link; their library guid reads as empty text.
  auto rows = c.Query(db::Sql("SELECT item.guid, item.path, item.type, ifnull(ia.ancestor_guid, ''), "
                              "ifnull(item.logic_type, 0) FROM item "
                              "LEFT JOIN item_ancestor ia ON ia.item_guid = item.guid "
                              "WHERE item.type IN (?, ?) AND item.path > ? AND item.path < ? ORDER BY item.path"),
                      {Value(itemtype::Directory.Name()), Value(itemtype::Video.Name()), Value(lower), Value(upper)});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : rows->rows) {
    MovedFolderItem m{.ItemGuid = db::AsText(row[0]), .LibraryGuid = db::AsText(row[3]), .OldPath = db::AsText(row[1])};
    // With oldDir "/v/a" the lower bound "/v/a/" has 5 characters, so "/v/a/s/1.mkv" leaves
    // "s/1.mkv" and newDir "/v/b" gives "/v/b/s/1.mkv".
    m.NewPath = newPrefix + m.OldPath.substr(lower.size());
    const bool folder = db::AsText(row[2]) == itemtype::Directory.Name();
    if (folder) {
      // Only a folder item of the same role takes this one in: a folder of
      // the folder view and the grouping item of the same folder's videos
      // share the path and both move.
      const bool folderView = db::AsInt(row[4]) > 0;
      // Looks for another folder item of the same library and role already at the new path. The
      // unary plus keeps SQLite from choosing an index on ancestor_guid for this term. The order
      // by guid makes the choice repeatable if several match.
      auto holder =
          kit::Texts(c,
                     db::Sql("SELECT item.guid FROM item JOIN item_ancestor ia ON ia.item_guid = item.guid "
                             "WHERE item.type = ? AND item.path = ? AND +ia.ancestor_guid = ? AND item.guid != ? "
                             "AND (ifnull(item.logic_type, 0) > 0) = ? ORDER BY item.guid LIMIT 1"),
                     {Value(itemtype::Directory.Name()), Value(m.NewPath), Value(m.LibraryGuid), Value(m.ItemGuid),
                      Value(std::int64_t{folderView ? 1 : 0})});
      if (!holder) return std::unexpected(holder.error());
      if (!holder->empty()) {
        // Play records and children are handed to the holder first; once the item is deleted
        // below, a child still naming it would have no parent.
        if (auto s = MovePlayRecords(c, m.ItemGuid, holder->front()); !s) return s;
        if (auto s = Run(c, "UPDATE item SET parent_guid = ? WHERE parent_guid = ?",
                         {Value(holder->front()), Value(m.ItemGuid)});
            !s)
          return s;
        // item_user_play is absent from this list because its records were moved above. Favourites
        // and tags of the folded item are deleted, not handed over.
        for (db::Sql sql :
             {db::Sql("DELETE FROM item WHERE guid = ?"), db::Sql("DELETE FROM item_ancestor WHERE item_guid = ?"),
              db::Sql("DELETE FROM item_user_favorite WHERE item_guid = ?"),
              db::Sql("DELETE FROM item_tag WHERE item_guid = ?")}) {
          if (auto s = Run(c, sql, {Value(m.ItemGuid)}); !s) return s;
        }
        // For a folded entry ItemGuid names an item that is no longer stored, and NewPath is the
        // path of the item that took it in.
        m.Folded = true;
        moved.push_back(std::move(m));
        continue;
      }
    }
    // The dir column is written together with the path because the hook that derives it runs on
    // insert and save, not on updates like this one. The guid does not change, so children keep a
    // valid parent.
    if (auto s = Run(c, "UPDATE item SET path = ?, dir = ? WHERE guid = ?",
                     {Value(m.NewPath), Value(DirOfPath(m.NewPath)), Value(m.ItemGuid)});
        !s)
      return s;
    moved.push_back(std::move(m));
  }
  return {};
}

// Runs the move in a locked transaction of its own. On failure the caller gets the error alone,
// without the entries gathered up to that point.
Expected<std::vector<MovedFolderItem>> MoveLogicItemsBelowPath(const std::string& oldDir, const std::string& newDir) {
  std::vector<MovedFolderItem> moved;
  auto r = kit::LockedTx([&](db::Conn& c) { return MoveLogicItemsBelowPathOn(c, oldDir, newDir, moved); },
                         "move folder items error : {}");
  if (!r) return std::unexpected(r.error());
  return moved;
}

}  // namespace zelk::storage
