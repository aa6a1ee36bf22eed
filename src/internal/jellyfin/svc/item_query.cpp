/*
 * Answers the item queries of Jellyfin players from the catalogue: lists, single items, latest and
 * resumable titles, playback sources, libraries, persons, seasons and episodes. A list query first
 * settles what the user may see, then gathers guids or rows from storage, the full-text index or a
 * kept list order, cuts the page and hands the rows to the item builders. Helpers that take a
 * library guid but no user, such as JfLatestRows and JfFirstLayerPage, check no rights themselves,
 * so their callers must do it first. The kept orders live in BoundCaches(): JfFirstLayerPage reads
 * them, and ClearListOrderCache and WaitListOrderRefreshes act on them.
 */
#include "internal/jellyfin/svc/item_query.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "infra/clock/clock.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/cache/server/server.h"
#include "internal/jellyfin/svc/caches.h"
#include "internal/jellyfin/svc/item_build.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/service/file_view/file_view.h"
#include "internal/service/mdb/mdb.h"
#include "internal/service/search/search.h"
#include "internal/service/stream/play.h"
#include "internal/service/user.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/item_media_list.h"
#include "internal/storage/person.h"
#include "internal/storage/play_record.h"
#include "internal/storage/user_right.h"

namespace zelk::svc {
namespace {

using itemsResp::Item;
using storage::ItemItemMedia;
namespace itemDao = storage::itemDao;

// Hits read from the full-text index for a search, whatever the page asks.
constexpr std::int64_t kSearchHits = 20;
// Rows of a page whose Limit is 0, where a default applies.
constexpr std::int64_t kDefaultPage = 20;
// The limit of a list that a player asked without one: all of it.
constexpr std::int64_t kWholeList = std::numeric_limits<std::int32_t>::max();

// Players list further sort keys after the first ("SortName,ProductionYear");
// the first key and the first order decide.
JfSortChoice JfSortOf(const std::string& sortBy, const std::string& sortOrder) {
  // Without a sort key the choice stays default-constructed, which is not the same path as an
  // unknown key: that one falls through to the last line.
  const auto keys = req::ListOf(sortBy);
  if (keys.empty()) return {};
  const auto orders = req::ListOf(sortOrder);
  // Anything but an exact "Ascending" in first place, including no order at all, sorts descending.
  const std::string order = !orders.empty() && orders.front() == "Ascending" ? "asc" : "desc";
  // Looks in the whole text, not just the first key, so the tests below rank by their own order:
  // "SortName,PremiereDate" gives release_date. SortName counts only as the first key.
  auto has = [&](const char* s) { return sortBy.find(s) != std::string::npos; };
  if (has("CommunityRating") || has("CriticRating")) return {"vote_average", order};
  if (has("PremiereDate")) return {"release_date", order};
  if (has("DateCreated")) return {"create_time", order};
  if (keys.front() == "SortName") return {"sort_title", order};
  // An unknown key also drops the order asked for: "Foo" with "Ascending" still lists the newest
  // first.
  return {"create_time", "desc"};
}

// Rows [start, start + limit) of `rows`.
std::vector<ItemItemMedia> JfSlice(std::vector<ItemItemMedia> rows, std::int64_t start, std::int64_t limit) {
  // Signed sizes let a negative start or limit be clamped rather than wrap round to a huge
  // unsigned number.
  const auto size = static_cast<std::int64_t>(rows.size());
  const std::int64_t from = std::clamp<std::int64_t>(start, 0, size);
  // The lower bound is `from`, so the range can't run backwards. With 5 rows, start 3 and limit 4,
  // `from` is 3 and `to` is 7 cut to 5, which gives rows 3 and 4. A limit of 0 or less gives no
  // rows.
  const std::int64_t to = std::clamp<std::int64_t>(from + std::max<std::int64_t>(limit, 0), from, size);
  return {std::make_move_iterator(rows.begin() + from), std::make_move_iterator(rows.begin() + to)};
}

// Wraps one page of rows as a reply. `total` is handed in and not counted from `rows`, because the
// rows are usually cut to the page already while the player needs the count of the whole list.
showsResp::NextUp JfMapRows(std::vector<ItemItemMedia> rows, std::int64_t total, const std::string& userGuid,
                            const std::string& parentId) {
  showsResp::NextUp out;
  out.TotalRecordCount = total;
  out.Items = buildItems(std::move(rows), userGuid, parentId);
  return out;
}

// Keeps the order of the hits and any repeats; GetPersons depends on the hits' order but walks the
// hits themselves for it.
std::vector<std::string> JfGuidsOf(const std::vector<search::ZelkDocumentMatch>& hits) {
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (const auto& h : hits) ids.push_back(h.ID);
  return ids;
}

// A library is checked against the list of libraries the user may access, any other item by its
// own access right. The list is searched for the guid itself, so a non-empty answer alone is not
// enough.
bool JfMaySee(const std::string& userGuid, const storage::Item& item) {
  if (item.Type == itemtype::MediaDB) {
    const auto libs = mdb::GetUserAccessItemGuid(userGuid, item.Guid);
    return std::find(libs.begin(), libs.end(), item.Guid) != libs.end();
  }
  return storage::UserMayAccessItem(userGuid, item.Guid);
}

// Fills only the Item part of the row; the media fields keep their defaults. It lets items that
// are shown without a file, such as seasons, go through the same builders as rows read with media.
ItemItemMedia JfWithoutMedia(storage::Item item) {
  ItemItemMedia row;
  static_cast<storage::Item&>(row) = std::move(item);
  return row;
}

// The catalogue types that "IncludeItemTypes" names, each once; names the
// catalogue has no type for are left out.
std::vector<itemtype::ItemType> JfTypesNamed(const std::string& includeItemTypes) {
  static const std::unordered_map<std::string, itemtype::ItemType> kTypes = {{"Movie", itemtype::Movie},
                                                                             {"Series", itemtype::TV},
                                                                             {"Season", itemtype::Season},
                                                                             {"Episode", itemtype::Episode},
                                                                             {"Video", itemtype::Video}};
  std::vector<itemtype::ItemType> types;
  for (const auto& name : req::ListOf(includeItemTypes)) {
    // Names match exactly, including case. "Movie,BoxSet,Movie" gives just Movie: the second name
    // isn't in the map and the third is already in the list.
    auto t = kTypes.find(name);
    if (t != kTypes.end() && std::find(types.begin(), types.end(), t->second) == types.end())
      types.push_back(t->second);
  }
  return types;
}

// Leaves out the items of types the list does not ask for, when it names any.
void JfKeepTypesNamed(std::vector<storage::Item>& items, const std::string& includeItemTypes) {
  if (includeItemTypes.empty()) return;
  // Text that names only unknown types gives an empty list here, and then every item is erased.
  // That differs from empty text, which keeps them all.
  const auto types = JfTypesNamed(includeItemTypes);
  std::erase_if(items,
                [&](const storage::Item& it) { return std::find(types.begin(), types.end(), it.Type) == types.end(); });
}

// Searches first and applies rights afterwards: the hits are narrowed to items below the user's
// libraries, then to the types named, and only then are full rows read. Paging runs over what is
// left of at most kSearchHits hits, so a larger Limit doesn't bring in more of them.
showsResp::NextUp JfSearchList(const std::string& userGuid, const std::string& text, const req::Items& q) {
  const auto libs = mdb::GetUserAccessItemGuid(userGuid, "");
  if (libs.empty()) return {};
  const auto result = search::DoSearch({.Text = text, .Size = kSearchHits});
  if (result.Hits.empty()) return {};
  // Only the guid and the type are needed to filter; the full rows are read later for the items
  // that remain.
  storage::SqlLimitReq guidAndType{.Columns = {"guid", "type"}};
  auto items = storage::GetItemListByGuidsListAndAncestor(libs, JfGuidsOf(result.Hits), guidAndType);
  JfKeepTypesNamed(items, q.IncludeItemTypes);
  if (items.empty()) return {};
  std::vector<std::string> guids;
  for (const auto& it : items) guids.push_back(it.Guid);
  auto page = itemDao::GetItemItemMediaByItemGuids(guids);
  const std::int64_t limit = q.Limit == 0 ? kDefaultPage : q.Limit;
  // The page is cut here, after the read, so the total still counts the rows of all matching
  // items. No library is passed as parent, since the hits may come from several.
  return JfMapRows(JfSlice(std::move(page.Rows), q.StartIndex, limit), page.Total, userGuid, "");
}

// Lists the titles tied to the persons asked for, within the user's libraries. Unlike a search, a
// Limit of 0 means the whole list.
showsResp::NextUp JfPersonList(const std::string& userGuid, const req::Items& q) {
  const auto libs = mdb::GetUserAccessItemGuid(userGuid, "");
  if (libs.empty()) return {};
  auto guids = storage::GetPersonItemguidListByCon(libs, q.PersonIds, {}, nullptr);
  // The person query gives bare guids, so the types must be looked up before they can be filtered.
  // Doing this before the rows are read keeps left-out types from counting in the total.
  if (!q.IncludeItemTypes.empty() && !guids.empty()) {
    storage::SqlLimitReq guidAndType{.Columns = {"guid", "type"}};
    auto items = storage::GetItemListByGuidList(guids, &guidAndType);
    JfKeepTypesNamed(items, q.IncludeItemTypes);
    guids.clear();
    for (auto& it : items) guids.push_back(std::move(it.Guid));
  }
  if (guids.empty()) return {};
  auto page = itemDao::GetItemItemMediaByItemGuids(guids);
  if (page.Rows.empty() || page.Total == 0) return {};
  const std::int64_t limit = q.Limit == 0 ? kWholeList : q.Limit;
  return JfMapRows(JfSlice(std::move(page.Rows), q.StartIndex, limit), page.Total, userGuid, "");
}

// The rows of the library's top folders (the folder view), newest first.
itemDao::ItemItemMediaPage JfTopFolders(const std::string& libraryGuid, std::int64_t start, std::int64_t limit) {
  const auto roots = file_view::GetRootGuidList(libraryGuid);
  if (roots.empty()) return {};
  auto page = itemDao::GetItemItemMediaByItemGuids(roots);
  // Only the rows are cut; page.Total still covers all top folders, as the player needs for
  // paging.
  page.Rows = JfSlice(std::move(page.Rows), start, limit);
  return page;
}

// One page of the library's first layer: the rows at [start, start + limit)
// of the kept order, read by guid; while no order is kept at the layer's
// current version, that page and the layer's count read afresh.
itemDao::ItemItemMediaPage JfFirstLayerPage(const std::string& library, const JfSortChoice& sort, std::int64_t start,
                                            std::int64_t limit) {
  storage::SqlLimitReq inOrder{.SortColumn = sort.column, .SortType = sort.order};
  // The order is asked for by library, sort and the layer's present version, so an order kept for
  // an earlier state of the layer isn't used. No user takes part in this, so the caller must have
  // checked access to the library.
  const auto order = BoundCaches().Orders().Current(library, sort, itemDao::FirstLayerVersion(library, inOrder));
  if (!order) {
    inOrder.Page = std::max<std::int64_t>(start, 0);
    inOrder.PageSize = std::max<std::int64_t>(limit, 0);
    return itemDao::GetFirstLayerGuidsByMdbGuid(library, inOrder);
  }
  itemDao::ItemItemMediaPage page;
  page.Total = static_cast<std::int64_t>(order->size());
  const std::int64_t from = std::clamp<std::int64_t>(start, 0, page.Total);
  const std::int64_t to = std::clamp<std::int64_t>(from + std::max<std::int64_t>(limit, 0), from, page.Total);
  // A start at or past the end still answers with the total, so the player can tell the end of the
  // list from an empty library.
  if (from == to) return page;
  std::vector<std::string> guids;
  for (auto i = from; i < to; ++i) guids.push_back((*order)[i].ItemGuid);
  // Rows by item and media guid (guids hold no line breaks).
  auto keyOf = [](const std::string& item, const std::string& media) { return item + '\n' + media; };
  auto rows = itemDao::GetItemItemMediaSummariesByItemGuids(guids);
  std::unordered_map<std::string, std::size_t> byKey;
  byKey.reserve(rows.size());
  // Indexed because the loop below follows the kept order, whatever order the rows were read in.
  for (std::size_t r = 0; r < rows.size(); ++r) byKey.emplace(keyOf(rows[r].Guid, rows[r].MediaGuid), r);
  page.Rows.reserve(static_cast<std::size_t>(to - from));
  for (auto i = from; i < to; ++i) {
    // A title removed since the order was read is left out of the page.
    auto it = byKey.find(keyOf((*order)[i].ItemGuid, (*order)[i].MediaGuid));
    // Moves the row out of `rows`, which relies on each pair of item and media standing only once
    // in the order; a repeat would find an emptied row.
    if (it != byKey.end()) page.Rows.push_back(std::move(rows[it->second]));
  }
  return page;
}

// Tells whether a library opens as folders instead of titles. JfLibraryList and JfLatestRows share
// this test so that both show the same kind of top layer.
bool JfFolderView(const model::MdbInfo& info) {
  return info.Category == "Others" && info.ViewType == 0;
}

// Picks one of three sources for a library's page: all items of the types named, the top folders,
// or the first layer. Only the first layer uses `sort`. JfParentList has already checked that the
// user may see the library.
showsResp::NextUp JfLibraryList(const std::string& userGuid, const storage::Item& library, const req::Items& q,
                                const JfSortChoice& sort) {
  const auto info = mdbcache::Single::GetByGuid(library.Guid);
  if (!info) return {};
  // Every type named is listed, and only those ("Movie,Video"); types the
  // catalogue has not list nothing.
  const auto types = JfTypesNamed(q.IncludeItemTypes);
  const std::int64_t limit = q.Limit == 0 ? kWholeList : q.Limit;
  itemDao::ItemItemMediaPage page;
  // Types come before the folder view, so even a library shown as folders gives a flat list when a
  // player names types. "Movie,BoxSet" lists the movies; "BoxSet" alone falls to the next branch
  // and lists nothing.
  if (!types.empty()) {
    page = itemDao::GetMdbAllIIMByMdbGuidAndTypes(library.Guid, types, q.StartIndex, limit);
  } else if (!q.IncludeItemTypes.empty()) {
    return {};
  } else if (q.IncludeItemTypes.empty() && JfFolderView(*info)) {
    page = JfTopFolders(library.Guid, q.StartIndex, limit);
    if (page.Total == 0) return {};
  } else {
    page = JfFirstLayerPage(library.Guid, sort, q.StartIndex, limit);
  }
  // The library is passed as the parent, as all rows of the page belong to it.
  return JfMapRows(std::move(page.Rows), page.Total, userGuid, library.Guid);
}

// Lists a directory by one of two ways, told apart by the guid. Guids starting with "fv_" go
// through the file view, which sorts the entries itself; other directories are read from the
// catalogue.
showsResp::NextUp JfFolderList(const std::string& userGuid, const storage::Item& folder, const req::Items& q,
                               const JfSortChoice& sort) {
  std::vector<ItemItemMedia> rows;
  if (folder.Guid.starts_with("fv_")) {
    auto where = file_view::GetMdbGuidAndPathByFileViewGuid(folder.Guid);
    if (!where) return {};
    auto listing = file_view::GetList({.UserGuid = userGuid,
                                       .MdbGuid = where->first,
                                       .FvGuid = folder.Guid,
                                       .SortColumn = sort.column,
                                       .SortDirection = sort.order});
    if (!listing || listing->List.empty()) return {};
    std::vector<std::string> guids;
    // Entries without a guid have no catalogue item to read rows for.
    for (const auto& entry : listing->List)
      if (!entry.Guid.empty()) guids.push_back(entry.Guid);
    rows = itemDao::GetItemItemMediaByItemGuids(guids).Rows;
  } else {
    // The query that reads a season's episodes also serves here, with the folder's guid in place
    // of the season's.
    rows = itemDao::GetItemItemMediasBySeasonGuid(folder.Guid, q.StartIndex, q.Limit);
  }
  const auto total = static_cast<std::int64_t>(rows.size());
  return JfMapRows(std::move(rows), total, userGuid, "");
}

// The seasons of the series in the order the seasons list gives them.
std::vector<storage::Item> JfSeasonsOf(const std::string& seriesGuid, const std::vector<std::string>& columns = {}) {
  // Number -1 is replaced by a very large one to put that season last: -1, 0, 1, 2 come out as 0,
  // 1, 2, -1.
  storage::SqlLimitReq order{.OrderText = "CASE WHEN season_number = -1 then 9999999 else season_number end ASC",
                             .Columns = columns};
  return storage::GetItemListByParentAndType(seriesGuid, itemtype::Season, order);
}

// Only libraries and directories are listed by this way; a series or season as parent gives an
// empty list. A parent that doesn't exist and one the user may not see are answered alike.
showsResp::NextUp JfParentList(const std::string& userGuid, const req::Items& q) {
  const auto parent = storage::GetItem(q.ParentId);
  if (!parent || !JfMaySee(userGuid, *parent)) return {};
  const auto sort = JfSortOf(q.SortBy, q.SortOrder);
  if (parent->Type == itemtype::MediaDB) return JfLibraryList(userGuid, *parent, q, sort);
  if (parent->Type == itemtype::Directory) return JfFolderList(userGuid, *parent, q, sort);
  return {};
}

}  // namespace

// Empties the same kept orders that JfFirstLayerPage asks for.
void ClearListOrderCache() {
  BoundCaches().Orders().Clear();
}

// Blocks until the refreshes of the kept orders are idle, which gives a caller a settled state to
// go on from.
void WaitListOrderRefreshes() {
  BoundCaches().Orders().WaitIdle();
}

// Chooses one kind of list by fixed precedence: text, then persons, then parent. The filters
// aren't combined, so a search term together with a ParentId searches all the user's libraries. A
// query with none of them gets an empty list.
showsResp::NextUp GetByUid(const std::string& userGuid, const req::Items& q) {
  // NameStartsWith is used only when there is no SearchTerm, and goes through the same full-text
  // search.
  const std::string& text = q.SearchTerm.empty() ? q.NameStartsWith : q.SearchTerm;
  if (!text.empty()) return JfSearchList(userGuid, text, q);
  if (!q.PersonIds.empty()) return JfPersonList(userGuid, q);
  if (!q.ParentId.empty()) return JfParentList(userGuid, q);
  return {};
}

// Accepts an item guid or a media guid, trying the item first. Returns nothing both when the id is
// unknown and when the user may not see it, so the caller can't tell the two apart.
std::optional<Item> GetByUidAndItemId(const std::string& userGuid, const std::string& id) {
  const auto item = storage::GetItem(id);
  if (!item) {
    // No item has this id, so it is taken as a media guid, which has an access check of its own.
    if (!storage::UserMayAccessMedia(userGuid, id)) return std::nullopt;
    return buildItemByMediaGuid(userGuid, id, "");
  }
  if (!JfMaySee(userGuid, *item)) return std::nullopt;
  const std::string& type = item->Type.Name();
  // Libraries have their own builder; the types below share buildItem, fed with a row that carries
  // no media.
  if (type == "MediaDB") return buildMdbItem(*item);
  // A season opens as the seasons list shows it.
  if (type == "TV" || type == "Movie" || type == "Video" || type == "Episode" || type == "Directory" ||
      type == "Season")
    return buildItem(JfWithoutMedia(*item), userGuid, "");
  zlog::Warn("TODO item type not support {}", type);
  return std::nullopt;
}

namespace {

// Rows [start, start + limit) of a library's latest titles.
std::vector<ItemItemMedia> JfLatestRows(const std::string& library, std::int64_t start, std::int64_t limit) {
  const auto info = mdbcache::Single::GetByGuid(library);
  if (!info) return {};
  if (JfFolderView(*info)) return JfTopFolders(library, start, limit).Rows;
  // Uses the same kept orders as an ordinary list sorted by create_time descending, so both can be
  // served from one order.
  return JfFirstLayerPage(library, {"create_time", "desc"}, start, limit).Rows;
}

}  // namespace

// Lists the newest titles, either of the library in ParentId or merged across all the user's
// libraries. Fails only when the server id can't be read; a user without access gets an empty
// list.
Expected<std::vector<Item>> GetLatestItems(const std::string& userGuid, const req::Latest& q) {
  auto serverId = server::GetId();
  if (!serverId) return Fail(serverId.error());
  // With a ParentId this doubles as the access check for that library: an empty answer ends the
  // call before JfLatestRows, which checks nothing, is reached.
  const auto libraries = mdb::GetUserAccessItemGuid(userGuid, q.ParentId);
  if (libraries.empty()) return std::vector<Item>{};
  const std::int64_t limit = q.Limit == 0 ? kDefaultPage : q.Limit;
  if (!q.ParentId.empty()) {
    auto rows = JfLatestRows(q.ParentId, q.StartIndex, limit);
    // The total is 0 because only the items are taken from the reply.
    return JfMapRows(std::move(rows), 0, userGuid, q.ParentId).Items;
  }
  // Every library the user may see: the newest of all of them, each title
  // answered with its own library as its parent.
  std::vector<std::pair<ItemItemMedia, const std::string*>> rows;
  for (const auto& library : libraries)
    for (auto& row : JfLatestRows(library, 0, q.StartIndex + limit)) rows.emplace_back(std::move(row), &library);
  // Stable, so titles with equal times keep the order of their libraries and pages don't shift
  // between calls over the same data.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first.CreateTime > b.first.CreateTime; });
  std::vector<Item> out;
  const auto from = std::min<std::size_t>(static_cast<std::size_t>(q.StartIndex), rows.size());
  const auto to = std::min<std::size_t>(from + static_cast<std::size_t>(limit), rows.size());
  for (auto i = from; i < to; ++i) {
    // Built one row at a time because a call takes a single parent, and neighbouring rows may
    // belong to different libraries.
    auto one = JfMapRows({std::move(rows[i].first)}, 0, userGuid, *rows[i].second).Items;
    for (auto& it : one) out.push_back(std::move(it));
  }
  return out;
}

// Lists the titles the user has begun, in the order of the play records. The media rows are
// fetched in one read and matched back to the records by media guid.
itemsResp::Resume GetResumeItems(const std::string& userGuid, const req::Resume& q) {
  const auto libs = mdb::GetUserAccessItemGuid(userGuid, "");
  if (libs.empty()) return {};
  // Without a limit, every title to resume (the catalogue reads -1 as none).
  const auto records = storage::GetVisibleUserPlaylist(userGuid, libs, q.Limit > 0 ? q.Limit : -1);
  if (records.empty()) return {};
  std::vector<std::string> medias;
  for (const auto& r : records) medias.push_back(r.MediaGuid);
  std::unordered_map<std::string, ItemItemMedia> byMedia;
  for (auto& row : itemDao::GetItemItemMediaByMediaGuids(medias)) {
    // Copied before the row is moved on the next line, so the key doesn't depend on a row already
    // emptied.
    auto key = row.MediaGuid;
    byMedia.emplace(std::move(key), std::move(row));
  }
  // In the records' order; a record whose file is gone is left out.
  std::vector<ItemItemMedia> rows;
  // The row is copied, not moved, so two records for the same media would both get a full row.
  for (const auto& r : records)
    if (auto it = byMedia.find(r.MediaGuid); it != byMedia.end()) rows.push_back(it->second);
  itemsResp::Resume out;
  out.Items = buildItems(std::move(rows), userGuid, "");
  out.TotalRecordCount = static_cast<std::int64_t>(out.Items->size());
  return out;
}

// Checks access, prepares the media, then builds its source, in that order. A refused user gets
// the same NotFound as for a media that doesn't exist.
Expected<itemsResp::PlaybackInfo> GetPlaybackInfo(const std::string& userGuid, const std::string& mediaGuid) {
  // Checked before preparing: preparing may probe the file.
  if (!storage::UserMayAccessMedia(userGuid, mediaGuid)) return Fail(zelkerror::NotFound);
  auto [media, outcome] = stream::GetMediaWithCacheForPlay(mediaGuid);
  if (outcome) return Fail(*outcome);
  if (!media) return Fail(zelkerror::NotFound);
  itemsResp::PlaybackInfo info;
  // The row is read only after the preparation has succeeded. When no source can be built,
  // MediaSources stays unset and the call still succeeds.
  auto [source, runTicks] = buildMediaSource(itemDao::GetItemItemMediaByMediaGuid(mediaGuid));
  (void)runTicks;
  if (source) info.MediaSources = std::vector<itemsResp::MediaSource>{std::move(*source)};
  return info;
}

// Gives the user's libraries as folders. The library guid serves both as item id and as image id,
// and the status is a fixed "Idle", not a measured one.
Expected<std::vector<libraryResp::VirtualFolder>> GetVirtualFolders(const std::string& userGuid) {
  if (userGuid.empty()) return Fail(Error::Plain("user not found"));
  auto [libraries, outcome] = service::user::GetMediaDBList(userGuid);
  if (outcome) return Fail(*outcome);
  std::vector<libraryResp::VirtualFolder> out;
  for (const auto& lib : libraries)
    out.push_back({.Name = lib.Title, .ItemId = lib.Guid, .PrimaryImageItemId = lib.Guid, .RefreshStatus = "Idle"});
  return out;
}

// Finds persons by name through the same index as the title search. A user without any library
// gets nothing, and so does an empty search term.
showsResp::Persons GetPersons(const std::string& userGuid, const req::Persons& q) {
  if (q.SearchTerm.empty() || mdb::GetUserAccessItemGuid(userGuid, "").empty()) return {};
  const auto result = search::DoSearch({.Text = q.SearchTerm, .Size = kSearchHits});
  if (result.Hits.empty()) return {};
  storage::SqlLimitReq columns{.Columns = {"guid", "zelk_id", "imdb_id", "name", "profile_path", "biography"}};
  const auto people = storage::GetPersonByGuidList(JfGuidsOf(result.Hits), &columns);
  std::unordered_map<std::string, const storage::Person*> byGuid;
  // Points into `people`, which must not change while the map is in use.
  for (const auto& p : people) byGuid.emplace(p.Guid, &p);
  // A missing server id becomes empty text here and the search goes on, whereas GetLatestItems
  // fails on it.
  const std::string serverId = server::GetId().value_or("");
  showsResp::Persons out;
  // In the order of the hits: best match first.
  for (const auto& hit : result.Hits) {
    auto p = byGuid.find(hit.ID);
    // Skips hits for which no person was read, and persons already answered, whose pointer was
    // cleared below.
    if (p == byGuid.end() || p->second == nullptr) continue;
    out.Items.push_back(PersonSearchForm(p->second->Guid, p->second->Name, serverId));
    p->second = nullptr;  // a person hit twice is answered once
  }
  out.TotalRecordCount = static_cast<std::int64_t>(out.Items.size());
  return out;
}

namespace {

// The item exists and the user may see it.
bool JfVisible(const std::string& userGuid, const std::string& itemGuid) {
  return storage::GetItem(itemGuid) && storage::UserMayAccessItem(userGuid, itemGuid);
}

}  // namespace

// Returns no value when the series is absent or hidden, but an empty list when it is visible and
// has no seasons, so the caller can tell these apart.
std::optional<showsResp::NextUp> GetSeasons(const std::string& userGuid, const std::string& seriesGuid) {
  if (!JfVisible(userGuid, seriesGuid)) return std::nullopt;
  std::vector<ItemItemMedia> rows;
  for (auto& season : JfSeasonsOf(seriesGuid)) rows.push_back(JfWithoutMedia(std::move(season)));
  showsResp::NextUp out;
  out.Items = buildItems(std::move(rows), userGuid, "");
  out.TotalRecordCount = static_cast<std::int64_t>(out.Items.size());
  return out;
}

namespace {

// Every episode of the series, season by season in the seasons list's
// order, each season's by episode number; rows [start, start + limit) when
// those are above 0, as a season's own list pages.
std::vector<ItemItemMedia> JfSeriesEpisodes(const std::string& seriesGuid, std::int64_t start, std::int64_t limit) {
  std::vector<ItemItemMedia> rows;
  // Only the guid is read for each season, as nothing else of it is used here.
  for (const auto& season : JfSeasonsOf(seriesGuid, {"guid"})) {
    // Start and limit of 0 read the whole season; the page can only be cut once the seasons are
    // joined.
    auto episodes = itemDao::GetItemItemMediasBySeasonGuid(season.Guid, 0, 0);
    rows.insert(rows.end(), std::make_move_iterator(episodes.begin()), std::make_move_iterator(episodes.end()));
  }
  // A page may run across seasons: with 10 and 8 episodes, start 8 and limit 5 give the last two
  // of the first season and the first three of the second.
  return JfSlice(std::move(rows), std::max<std::int64_t>(start, 0), limit > 0 ? limit : kWholeList);
}

}  // namespace

// Lists one season's episodes when SeasonId is set, otherwise those of the whole series. Uses
// buildEpisodeItems where the other lists use buildItems.
std::optional<showsResp::NextUp> GetEpisodes(const std::string& userGuid, const std::string& seriesGuid,
                                             const req::NextUp& q) {
  if (!JfVisible(userGuid, seriesGuid)) return std::nullopt;
  std::vector<ItemItemMedia> rows;
  if (q.SeasonId.empty()) {
    rows = JfSeriesEpisodes(seriesGuid, q.StartIndex, q.Limit);
  } else {
    // The season id comes from the request on its own, so the check on the series doesn't cover
    // it.
    if (!JfVisible(userGuid, q.SeasonId)) return std::nullopt;
    rows = itemDao::GetItemItemMediasBySeasonGuid(q.SeasonId, q.StartIndex, q.Limit);
  }
  showsResp::NextUp out;
  out.Items = buildEpisodeItems(std::move(rows), userGuid);
  out.TotalRecordCount = static_cast<std::int64_t>(out.Items.size());
  return out;
}

}  // namespace zelk::svc
