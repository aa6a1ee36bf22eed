/*
 * Writes catalogue items, either one statement at a time or as a whole title in one transaction.
 * Single updates go through kit::Locked, and item creation through kit::LockedTx. The commits
 * gather their lists in CommitParts, and CommitLists opens a transaction in which
 * InsertCommitParts inserts them and then refreshes the list columns the item rows keep about
 * their files and tags. Functions ending in On run on the caller's connection and leave commit and
 * rollback to the caller.
 */
#include "internal/storage/commit.h"

#include <chrono>
#include <mutex>
#include <string_view>

#include "infra/zlog/zlog.h"
#include "internal/storage/internal.h"
#include "internal/storage/kit.h"
#include "internal/storage/list_columns.h"
#include "internal/storage/tables.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::storage {

namespace {

using db::Value;

std::vector<std::string> GuidsOfItems(const std::vector<Item>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const Item& i : items) out.push_back(i.Guid);
  return out;
}

// Inserts `items` and works out what their rows keep of their files and
// tags: an item may be written after them.
Status InsertItems(db::Conn& c, std::vector<Item> items) {
  // Copied out before the move below, which hands the items over; the refresh still needs their
  // guids.
  const std::vector<std::string> guids = GuidsOfItems(items);
  if (auto r = db::InsertMany(c, ItemMapping(), std::move(items)); !r) return r;
  return RefreshListColumnsOfItems(c, guids);
}

}  // namespace

// Asks on the caller's connection, so inside a commit the answer belongs to the same transaction
// as the inserts that rely on it. A database error is passed on as it is; only an empty result
// becomes NotFound, with a text such as "item t1 is gone, its file is not stored".
Status ItemStandsOn(db::Conn& c, const std::string& itemGuid, std::string_view what) {
  auto standing = kit::Texts(c, db::Sql("SELECT guid FROM item WHERE guid = ?"), {Value(itemGuid)});
  if (!standing) return std::unexpected(standing.error());
  if (standing->empty())
    return Fail(Error::Plain(fmt::format("item {} is gone, {}", itemGuid, what), Error::Cause::NotFound));
  return {};
}

// Moves the lists out of `p`, so the caller must not use them afterwards. The first failure
// returns at once with earlier inserts still pending, so this has to run in a transaction that the
// caller rolls back.
Status InsertCommitParts(db::Conn& c, CommitParts& p) {
  if (p.mediaJoinsStoredItem && p.media) {
    if (auto r = ItemStandsOn(c, p.media->ItemGuid, "its file is not stored"); !r) return r;
  }
  // The items whose kept list columns these rows can move: a new item may
  // find files and tags written before it, a new file streams written before
  // it, a new video stream belongs to its file's item, and a tag to its item.
  std::vector<std::string> items = GuidsOfItems(p.items);
  // Guids may repeat: a new item with its media file and four tags puts the same guid in the list
  // six times.
  if (p.media) items.push_back(p.media->ItemGuid);
  for (const ItemTag& t : p.tags) items.push_back(t.ItemGuid);
  std::vector<std::string> files;
  // A video stream whose file is in this commit needs no entry, since that file's item was added
  // above. Only a stream for a file stored earlier is refreshed through its media guid. This has
  // to be decided before the inserts below move media and stream away.
  if (p.stream && p.stream->CodecType == "video" && !(p.media && p.media->Guid == p.stream->MediaGuid)) {
    files.push_back(p.stream->MediaGuid);
  }
  if (auto r = db::InsertMany(c, ItemMapping(), std::move(p.items)); !r) return r;
  if (p.media) {
    if (auto r = db::Insert(c, ItemMediaMapping(), std::move(*p.media)); !r) return r;
  }
  if (p.stream) {
    if (auto r = db::Insert(c, MediaStreamMapping(), std::move(*p.stream)); !r) return r;
  }
  if (auto r = db::InsertMany(c, PersonMapping(), std::move(p.persons)); !r) return r;
  if (auto r = db::InsertMany(c, ItemPersonMapping(), std::move(p.itemPersons)); !r) return r;
  if (auto r = db::InsertMany(c, ItemAncestorMapping(), std::move(p.ancestors)); !r) return r;
  if (auto r = db::InsertMany(c, ItemTagMapping(), std::move(p.tags)); !r) return r;
  // Runs after the inserts because the kept columns are worked out from the stored rows. It shares
  // their transaction, so a failed refresh undoes the commit as well.
  if (auto r = RefreshListColumnsOfItems(c, items); !r) return r;
  return RefreshListColumnsOfMedia(c, files);
}

namespace {

// `where` must take the guid first and the image second. Matching on the image turns a late
// measurement into a write that touches no row once the picture has been replaced. `message` needs
// one {} for the error text and is only known at run time, hence fmt::runtime.
Status ImageSize(const std::string& guid, db::Sql where, const std::string& image, const char* heightColumn,
                 const char* widthColumn, std::int64_t width, std::int64_t height, const char* message) {
  if (guid.empty()) {
    zlog::Error(fmt::runtime(message), "guid is empty");
    return Fail(fmt::format(fmt::runtime(message), "guid is empty"));
  }
  return kit::Locked(
      [&](db::Conn& c) {
        return kit::Done(db::UpdateColumns(c, tables::Item(),
                                           {{heightColumn, Value(height)}, {widthColumn, Value(width)}},
                                           db::Filter(where, {Value(guid), Value(image)})));
      },
      message);
}

// One more measuring attempt on the item's row.
Status IncreaseTry(db::Sql sql, const std::string& guid, const char* message) {
  // The bound values are the step of 1 and then the guid. The addition happens inside the
  // statement, so no count read earlier can overwrite a newer one.
  return kit::Locked([&](db::Conn& c) { return c.Exec(sql, {Value(std::int64_t{1}), Value(guid)}); }, message);
}

}  // namespace

Status CreateItem(Item item) {
  // Filled with push_back because a braced initialiser would copy the item instead of moving it.
  // As a list of one it shares InsertItems, whose insert and refresh need the transaction to stand
  // or fall together.
  std::vector<Item> one;
  one.push_back(std::move(item));
  return kit::LockedTx([&](db::Conn& c) { return InsertItems(c, std::move(one)); });
}

Status CreateItems(std::vector<Item> items) {
  // Returns before a lock or transaction is taken.
  if (items.empty()) return {};
  return kit::LockedTx([&](db::Conn& c) { return InsertItems(c, std::move(items)); }, "batch create item error : {}");
}

Status UpdateItemByGuid(const Item& item) {
  // Zero and empty fields are skipped, so this cannot clear a column; UpdateItem with an explicit
  // change set can.
  return kit::Locked([&](db::Conn& c) { return db::UpdateNonZero(c, ItemMapping(), item); }, "update item error : {}");
}

Status UpdateItem(const std::string& guid, const db::ChangeSet& set) {
  if (guid.empty()) {
    zlog::Error("update item error : {}", "guid is empty");
    return Fail("update item error : guid is empty");
  }
  return kit::Locked(
      [&](db::Conn& c) {
        return kit::Done(db::UpdateColumns(c, tables::Item(), set, db::Filter("guid = ?", {Value(guid)})));
      },
      "update item error : {}");
}

Status UpdateItemByPoster(const std::string& guid, const std::string& posters, std::int64_t width,
                          std::int64_t height) {
  // The column names go height first but the values width first: 100 and 200 end up as
  // poster_width 100 and poster_height 200.
  return ImageSize(guid, "guid = ? and posters = ?", posters, "poster_height", "poster_width", width, height,
                   "update item poster error : {}");
}

Status UpdateItemByBackdrops(const std::string& guid, const std::string& backdrops, std::int64_t width,
                             std::int64_t height) {
  return ImageSize(guid, "guid =? and backdrops =?", backdrops, "backdrop_height", "backdrop_width", width, height,
                   "update item backdrop error : {}");
}

Status IncreaseItemPosterHeightWidthTry(const std::string& guid) {
  return IncreaseTry("UPDATE item SET poster_height_width_try = poster_height_width_try + ? WHERE guid = ?", guid,
                     "increase item poster height width try error : {}");
}

Status IncreaseItemBackdropHeightWidthTry(const std::string& guid) {
  return IncreaseTry("UPDATE item SET backdrop_height_width_try = backdrop_height_width_try + ? WHERE guid = ?", guid,
                     "increase item backdrop height width try error : {}");
}

Status RemoveItemByGuid(const std::string& guid) {
  zlog::Debug("remove item {}", guid);
  return kit::Locked(
      [&](db::Conn& c) { return kit::Done(db::Delete(c, tables::Item(), db::Filter("guid = ?", {Value(guid)}))); },
      "remove item error {}");
}

// Returns the guids of the rows it updated. It first collects the libraries that already hold an
// item at the new path, then picks the folders and videos at the old path outside them, and
// rewrites those one by one. If library L holds /vol1/b, a folder /vol1/a in L stays while one in
// library M moves.
Expected<std::vector<std::string>> UpdateLogicItemByPathOn(db::Conn& c, const std::string& oldPath,
                                                           const std::string& newPath) {
  if (oldPath.empty() || newPath.empty()) return Fail("update item error : path is empty");
  auto holders =
      c.Query(db::Sql("SELECT ia.ancestor_guid FROM item LEFT JOIN item_ancestor ia on ia.item_guid = item.guid "
                      "WHERE item.path = ?"),
              {Value(newPath)});
  if (!holders) return Fail("select item error : " + holders.error().Text());
  std::vector<Value> libraries;
  for (const auto& row : holders->rows) libraries.push_back(row.front());

  // Bound as a single parameter that json_each unpacks, so the SQL text stays the same whatever
  // the length of the list.
  const db::List types{{Value(itemtype::Directory.Name()), Value(itemtype::Video.Name())}};
  // Without a holder the library condition is left out. The join gives one row per library link,
  // so an item linked to two libraries can be selected twice; its second update writes the same
  // values and its guid is then returned twice.
  auto selected =
      libraries.empty()
          ? c.Query(db::Sql("SELECT item.guid FROM item LEFT JOIN item_ancestor ia on ia.item_guid = item.guid "
                            "WHERE item.type in (SELECT value FROM json_each(?)) and item.path = ?"),
                    {types, Value(oldPath)})
          : c.Query(db::Sql("SELECT item.guid FROM item LEFT JOIN item_ancestor ia on ia.item_guid = item.guid "
                            "WHERE item.type in (SELECT value FROM json_each(?)) and item.path = ? "
                            "and ia.ancestor_guid NOT IN (SELECT value FROM json_each(?))"),
                    {types, Value(oldPath), db::List{libraries}});
  if (!selected) return Fail("select items to update error : " + selected.error().Text());

  const std::string name(util::Base(newPath));
  // These columns all follow from the new path and have to change together: /vol1/b gives title
  // "b" and dir "/vol1". The previous title is overwritten whatever it was.
  const db::ChangeSet set = {{"path", Value(newPath)},
                             {"title", Value(name)},
                             {"dir", Value(DirOfPath(newPath))},
                             {"sort_title", Value(util::GetSortTitle(name))}};
  std::vector<std::string> updated;
  for (const auto& row : selected->rows) {
    auto r = db::UpdateColumns(c, tables::Item(), set, db::Filter("guid = ?", {Value(row.front())}));
    if (!r) {
      zlog::Error("update item error : {}", r.error().Text());
      // Rows updated earlier in the loop are still pending here; the caller's rollback has to undo
      // them.
      return std::unexpected(r.error());
    }
    updated.push_back(db::AsText(row.front()));
  }
  return updated;
}

Status UpdateLogicItemByPath(const std::string& oldPath, const std::string& newPath) {
  // Declared before the transaction and so destroyed after it: the commit or rollback is finished
  // before the write lock is released.
  kit::WriteGuard guard;
  // The same test as in UpdateLogicItemByPathOn, made here so that an empty path does not start a
  // transaction.
  if (oldPath.empty() || newPath.empty()) return Fail("update item error : path is empty");
  auto tx = kit::BeginTx();
  if (!tx) return Fail("start transaction error : " + tx.error().Text());
  if (auto r = UpdateLogicItemByPathOn(tx->conn(), oldPath, newPath); !r) return std::unexpected(r.error());
  if (auto r = tx->Commit(); !r) return Fail("commit transaction error : " + r.error().Text());
  return {};
}

namespace {

// Logs `begin` first: the commits' logs tell them apart.
Status CommitLists(CommitParts parts, std::string_view begin) {
  zlog::Info("{}", begin);
  const auto started = std::chrono::steady_clock::now();
  // An empty commit leaves only the begin line in the log and opens no transaction.
  if (parts.Empty()) return {};
  Status result;
  {
    // The enclosing block ends the transaction before the log lines below, so the measured time
    // includes a rollback and the database write lock is not held while logging.
    auto tx = kit::BeginTx();
    if (!tx) {
      result = std::unexpected(tx.error());
    } else if (result = InsertCommitParts(tx->conn(), parts); result) {
      result = tx->Commit();
    }
    // On failure ~Tx rolls the transaction back: nothing of the call stays.
  }
  if (!result) zlog::Error("commit item error : {}", result.error().Text());
  zlog::Info("commit item waiste time: {}", FormatDuration(std::chrono::steady_clock::now() - started));
  return result;
}

}  // namespace

Status CommitItemV2(CommitParts parts) {
  return CommitLists(std::move(parts), "begin commit item v2.....");
}

Status CommitItemV2(std::vector<Item> items, std::optional<ItemMedia> media, std::optional<MediaStream> stream,
                    std::vector<Person> persons, std::vector<ItemPerson> itemPersons,
                    std::vector<ItemAncestor> ancestors, std::vector<ItemTag> tags) {
  // mediaJoinsStoredItem keeps its default of false, so this overload does not check that the
  // media file's item exists. A caller that needs the check passes CommitParts itself.
  return CommitItemV2({.items = std::move(items),
                       .media = std::move(media),
                       .stream = std::move(stream),
                       .persons = std::move(persons),
                       .itemPersons = std::move(itemPersons),
                       .ancestors = std::move(ancestors),
                       .tags = std::move(tags)});
}

Status CommitItem(std::vector<Item> items, std::vector<Person> persons, std::vector<ItemPerson> itemPersons,
                  std::vector<ItemAncestor> ancestors, std::vector<ItemTag> tags) {
  return CommitLists({.items = std::move(items),
                      .persons = std::move(persons),
                      .itemPersons = std::move(itemPersons),
                      .ancestors = std::move(ancestors),
                      .tags = std::move(tags)},
                     "begin commit item.....");
}

Status CommitItemCopy(std::vector<Item> items, std::vector<Person> persons, std::vector<ItemPerson> itemPersons,
                      std::vector<ItemAncestor> ancestors, std::vector<ItemTag> tags) {
  // Goes through CommitItem and therefore logs the same begin line; the log does not tell the two
  // apart.
  return CommitItem(std::move(items), std::move(persons), std::move(itemPersons), std::move(ancestors),
                    std::move(tags));
}

// Takes no WriteGuard and relies on its transaction alone. If a guid appears twice, the later
// entry stands. An empty list still begins and commits a transaction.
Status BatchUpdateSortNum(const std::vector<MdbSortDetail>& details) {
  auto tx = kit::BeginTx();
  if (!tx) return std::unexpected(tx.error());
  for (const auto& d : details) {
    // The type condition protects other items: the guid of a movie matches no row, which is not an
    // error, and the loop goes on.
    auto r = db::UpdateColumns(tx->conn(), tables::Item(), {{"sort_num", Value(d.SortNum)}},
                               db::Filter("type = ? and guid = ?", {Value(itemtype::MediaDB.Name()), Value(d.Guid)}));
    if (!r) {
      zlog::Error("update sort_num error: {}", r.error().Text());
      // Leaving early destroys the uncommitted transaction, so the numbers set before the failure
      // are dropped too.
      return std::unexpected(r.error());
    }
  }
  return tx->Commit();
}

}  // namespace zelk::storage
