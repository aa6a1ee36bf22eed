/*
 * Turns catalogue rows into the entries and detail records the API answers with, then enriches
 * lists of entries. EntryOfRow copies what the row itself holds and ApplyParent then writes titles
 * from above over it; getItemInfosFromItemRows reaches the same result with batched parent reads.
 * The batched patches gather the entries' guids, read storage for them together, and write results
 * back by guid. Steps depend on each other through entry fields: patchItemWatched sets the
 * VideoGuid that patchItemDuration reads, and the library steps set the AncestorGuid that
 * patchEpisodeAndSeasonInfo needs. Work that stays per entry runs through ForEachEntry.
 */
#include "internal/handler/item_convert.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <unordered_map>

#include "infra/syncx/wait_group.h"
#include "infra/workerpool/pool.h"
#include "internal/cache/item/item.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/handler/settings.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/service/episode/tv.h"
#include "internal/service/file_view/file_view.h"
#include "internal/storage/favorite.h"
#include "internal/storage/item_library.h"
#include "internal/storage/item_list_reads.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/media_file.h"
#include "internal/storage/play_record.h"
#include "internal/storage/stream.h"
#include "internal/util/recover.h"
#include "internal/util/text.h"

namespace zelk::handler {
namespace {

// Per-entry work of one patch step shares the caller's thread with at most
// this many pooled workers: enough to overlap the small queries, few enough
// that a page of 500 entries does not start 500 threads.
constexpr std::size_t kEntryWorkers = 3;

// Image size jobs stop after this many tries of one image.
constexpr std::int64_t kMaxSizeTries = 5;

// Both ApplyParent and getItemInfosFromItemRows ask this, so the single and the batched way agree
// on which rows look upwards. A Season is not among them: with a parent set it keeps its own
// fields here and gets its show title from patchEpisodeAndSeasonInfo.
bool HasParentTitles(const itemtype::ItemType& type) {
  return type == itemtype::Episode || type == itemtype::Directory || type == itemtype::Video;
}

std::string DisplayTitle(const storage::Item& item) {
  // Loose videos keep their file-like titles; everything else drops the
  // episode marker a scraped title may carry.
  if (item.Type == itemtype::Video) return item.Title;
  return util::RemoveTitleEpisodeNumber(item.Title);
}

// Asks for a measurement when an image is set, a side of it is still 0 and fewer than
// kMaxSizeTries tries are recorded. A 200x0 poster after 4 tries is asked for again, after 5 it is
// left alone. The try count is only read here, so building an entry twice from an unchanged row
// asks twice.
void PublishSizeJobs(const storage::Item& item) {
  if (!item.Posters.empty() && item.PosterHeightWidthTry < kMaxSizeTries &&
      (item.PosterWidth == 0 || item.PosterHeight == 0)) {
    zelkimage::PublishHeightWidthTask(item.Posters, {.ItemGuid = item.Guid, .IsPoster = true});
  }
  if (!item.Backdrops.empty() && item.BackdropHeightWidthTry < kMaxSizeTries &&
      (item.BackdropWidth == 0 || item.BackdropHeight == 0)) {
    zelkimage::PublishHeightWidthTask(item.Backdrops, {.ItemGuid = item.Guid, .IsBackdrop = true});
  }
}

// The folder-view folder (id, base name) of the item's newest media file.
std::pair<std::string, std::string> NewestFileFolder(const std::string& itemGuid) {
  // The rows are not sorted here, so front() being the newest file rests on the order
  // GetMediaListByItem returns them in.
  storage::SqlLimitReq columns{.Columns = {"guid", "create_time"}};
  std::vector<storage::ItemMedia> files = storage::GetMediaListByItem(itemGuid, &columns);
  // An item without files gives two empty strings, which ApplyParent then stores as parent guid
  // and title.
  if (files.empty()) return {};
  return file_view::GetParentGuidByMediaGuid(files.front().Guid);
}

// Titles from above the row: an Episode, Directory or Video with a parent
// takes its parent's title, the show's title and season count, and its
// episode IMDb id; a parentless folder-view title takes the folder of its
// newest file as its parent.
template <class R>
void ApplyParent(const storage::Item& item, R& out) {
  if (!item.ParentGuid.empty() && HasParentTitles(item.Type)) {
    const episode::ParentAndGrandTitle titles = episode::GetParentAndGrandTitle(item.ParentGuid);
    out.ParentTitle = titles.Title;
    out.TvTitle = titles.ParentTitle;
    // The show's count replaces the one copied from the row, and the episode's IMDb id replaces
    // the row's, even when the new value is empty. The row's own fields must therefore be copied
    // before ApplyParent runs, or they would overwrite these.
    out.NumberOfSeasons = titles.ParentNumberOfSeasons;
    out.ImdbId = item.EpisodeImdbId;
  } else if (item.ParentGuid.empty() && item.LogicType >= 1) {
    std::tie(out.ParentGuid, out.ParentTitle) = NewestFileFolder(item.Guid);
  }
}

// Keeps the order of the list and any duplicate or empty guid; the callers look results up by
// guid, so a repeated guid costs nothing but a longer query.
std::vector<std::string> GuidsOfEntries(const std::vector<model::ItemInfo>& list) {
  std::vector<std::string> guids;
  guids.reserve(list.size());
  for (const model::ItemInfo& e : list) guids.push_back(e.Guid);
  return guids;
}

// Reads the user's marks for the listed guids into a set, then tests each entry against it. With
// `byZelkId` an entry also counts as marked through its zelk id, but the query names guids only,
// so that id has to be the guid of some entry in the same list.
void PatchFavorites(const std::string& userGuid, std::vector<model::ItemInfo>& list, bool byZelkId) {
  if (list.empty()) return;
  std::set<std::string> marked;
  for (const storage::ItemUserFavorite& f : storage::GetUserFavoriteList(userGuid, GuidsOfEntries(list))) {
    marked.insert(f.ItemGuid);
  }
  for (model::ItemInfo& e : list) {
    // Entries without a zelk id must not be compared by it, hence the test for empty.
    const bool hit = marked.contains(e.Guid) || (byZelkId && !e.ZelkId.empty() && marked.contains(e.ZelkId));
    // Written for hits and misses alike, so a mark left from before does not survive.
    e.IsFavorite = hit ? 1 : 0;
  }
}

// The season counts of show entries, read for all of them at once; a show
// with exactly one season also gets that season's guid, number and dates.
void PatchShows(const std::vector<model::ItemInfo*>& shows) {
  if (shows.empty()) return;
  std::vector<std::string> guids;
  guids.reserve(shows.size());
  for (const model::ItemInfo* e : shows) guids.push_back(e->Guid);
  const auto seasons = storage::GetSeasonsOfShows(guids);
  std::vector<std::string> firstSeasons;
  // front() needs at least one row per show in the map; a show without seasons has to be absent
  // from it, which the lookup below handles.
  for (const auto& [show, rows] : seasons) firstSeasons.push_back(rows.front().Guid);
  // Episodes are counted for the first season of a show, not for the whole show. With three
  // seasons and one episode in the first, the show gets 3 seasons and 1 episode.
  const auto episodes = storage::CountChildrenOfType(firstSeasons, itemtype::Episode);
  for (model::ItemInfo* e : shows) {
    // Set before the lookup, so a show with no stored season ends with 0 and not with an older
    // count.
    e->LocalNumberOfSeasons = 0;
    auto it = seasons.find(e->Guid);
    if (it == seasons.end()) continue;
    const std::vector<storage::Item>& rows = it->second;
    e->LocalNumberOfSeasons = static_cast<std::int64_t>(rows.size());
    auto count = episodes.find(rows.front().Guid);
    e->LocalNumberOfEpisodes = count == episodes.end() ? 0 : count->second;
    // With several seasons no single one can stand for the show, so the number, guid and dates
    // below stay as the entry had them.
    if (rows.size() != 1) continue;
    const storage::Item& only = rows.front();
    e->SeasonNumber = only.SeasonNumber;
    e->SingleChildGuid = only.Guid;
    e->FirstAirDate = only.FirstAirDate;
    e->LastAirDate = only.LastAirDate;
    e->AirDate = only.AirDate;
  }
}

// The pointers lead into `list`, so it must not grow or shrink until PatchShows is done with them.
// Entries carry their type as text, hence the comparison by name.
std::vector<model::ItemInfo*> ShowEntries(std::vector<model::ItemInfo>& list) {
  std::vector<model::ItemInfo*> shows;
  for (model::ItemInfo& e : list) {
    if (e.Type == itemtype::TV.Name()) shows.push_back(&e);
  }
  return shows;
}

// The library fields of an entry from the library cache; none for a library
// it does not hold.
void SetEntryLibrary(model::ItemInfo& e, const std::string& guid) {
  if (auto library = mdbcache::Single::GetByGuid(guid)) {
    e.AncestorName = library->Name;
    e.AncestorGuid = library->Guid;
    e.AncestorCategory = library->Category;
  }
}

// The resolution tags a list entry shows, in the order it shows them; other
// tags are not shown.
constexpr std::string_view kShownResolutions[] = {"8k", "4k", "1080p", "720p", "480p", "Others"};

// The position in kShownResolutions is the bit: "8k" gives 1, "1080p" gives 4, "Others" gives 32.
// An unlisted tag gives 0, which changes nothing when or-ed in, and a tag met twice sets the same
// bit again.
unsigned ShownResolutionBit(std::string_view tag) {
  for (std::size_t i = 0; i < std::size(kShownResolutions); ++i) {
    if (tag == kShownResolutions[i]) return 1U << i;
  }
  return 0;
}

// Walks the table and not the tags, which gives the fixed order whatever order the tags were read
// in: bits 45 (1 + 4 + 8 + 32) become 8k, 1080p, 720p, Others. It appends, so the entry's
// resolutions must be empty beforehand.
void SetShownResolutions(model::ItemInfo& e, unsigned bits) {
  for (std::size_t i = 0; i < std::size(kShownResolutions); ++i) {
    if (bits & (1U << i)) e.MediaStream.Resolutions.emplace_back(kShownResolutions[i]);
  }
}

// A list entry for a catalogue row without the titles from above it.
model::ItemInfo EntryOfRow(const storage::Item& item) {
  model::ItemInfo e;
  // Building an entry has this side effect. It reads the image paths, sizes and try counts, which
  // is why ListEntryColumns names columns that no entry shows.
  PublishSizeJobs(item);
  e.Guid = item.Guid;
  e.Lan = item.Lan;
  e.ImdbId = item.ImdbId;
  e.Title = DisplayTitle(item);
  e.Type = item.Type.Name();
  e.ZelkId = item.ZelkId;
  e.Poster = item.Posters;
  e.PosterWidth = item.PosterWidth;
  e.PosterHeight = item.PosterHeight;
  e.Runtime = item.Runtime;
  e.ParentGuid = item.ParentGuid;
  e.Overview = TrimSourceMark(item.Overview);
  e.VoteAverage = model::ShortestDecimal(item.VoteAverage);
  e.ReleaseDate = item.ReleaseDate;
  e.FirstAirDate = item.FirstAirDate;
  e.LastAirDate = item.LastAirDate;
  e.SeasonNumber = item.SeasonNumber;
  e.EpisodeNumber = item.EpisodeNumber;
  e.AirDate = item.AirDate;
  e.NumberOfSeasons = item.NumberOfSeasons;
  e.NumberOfEpisodes = item.NumberOfEpisodes;
  e.Status = item.Status;
  e.Path = item.Path;
  return e;
}

}  // namespace

// A shared counter hands out the indexes: every thread takes the next one until it reaches n, so
// each index runs exactly once and a slow entry does not hold up the rest. Calls overlap, so `fn`
// may write to its own entry but must not change shared data without protection.
void ForEachEntry(std::string_view name, std::size_t n, const std::function<void(std::size_t)>& fn) {
  // Needed before the helper count below, where n - 1 would wrap round to a huge number for 0.
  if (n == 0) return;
  struct Shared {
    std::atomic<std::size_t> next{0};
    syncx::WaitGroup done;
  };
  // Held by shared_ptr because a helper may still be inside Done() when Wait() lets the caller
  // return; the helper's own copy keeps the wait group alive until then.
  auto shared = std::make_shared<Shared>();
  const std::string label(name);
  auto drain = [shared, n, label, &fn] {
    for (std::size_t i = shared->next.fetch_add(1); i < n; i = shared->next.fetch_add(1)) {
      // The guard is inside the loop so that a failure costs one index only. Around the whole loop
      // it would end this thread's share of the work at the first failure.
      util::HandleRecover(label, [&] { fn(i); });
    }
  };
  // The calling thread takes part, so one entry needs no helper, two need one, and four or more
  // get the full three.
  const std::size_t helpers = std::min(kEntryWorkers, n - 1);
  for (std::size_t h = 0; h < helpers; ++h) {
    // Counted before the job is submitted: a helper could otherwise call Done() before its Add(),
    // or Wait() could return without it.
    shared->done.Add();
    // The pool never refuses while the process runs; a refusal during
    // shutdown leaves the work to the calling thread.
    if (!workerpool::WorkerPool().Submit([shared, drain] {
          drain();
          shared->done.Done();
        })) {
      // Takes back the Add() above; without this Wait() would never return after a refusal.
      shared->done.Done();
    }
  }
  // The caller drains as well, so the entries get done even with no helper at all. A helper that
  // starts late finds no index left and just reports itself done.
  drain();
  // `fn` lives on the caller's stack: every helper must be out of it first.
  shared->done.Wait();
}

std::vector<storage::ItemTag> getTagsFromReq(const model::ItemListReq& req) {
  std::vector<storage::ItemTag> tags;
  // An empty value means the filter was not set and is dropped. ItemGuid stays empty because the
  // pair describes a filter and not a tag of one item.
  auto add = [&](std::string value, const tagtype::TagType& type) {
    if (!value.empty()) tags.push_back(storage::ItemTag{.ItemGuid = {}, .Tag = std::move(value), .Type = type});
  };
  const model::TagReq& t = req.Tags;
  // The genre arrives as a number and is compared as text: 18 becomes "18", while 0 or less counts
  // as not set.
  if (t.Genres > 0) add(std::to_string(t.Genres), tagtype::Genre);
  add(t.Decade, tagtype::Decade);
  add(t.AudioType, tagtype::AudioType);
  add(t.ColorRange, tagtype::ColorRange);
  add(t.Locate, tagtype::Locate);
  add(t.Resolution, tagtype::Resolution);
  add(t.RecognitionStatus, tagtype::MatchType);
  return tags;
}

storage::SqlLimitReq getSqlLimitReq(const model::ItemListReq& req) {
  storage::SqlLimitReq limit;
  limit.Page = req.Page < 1 ? 1 : req.Page;
  limit.PageSize = req.PageSize;
  if (limit.PageSize < 1) {
    // Read on each call, so a page follows the settings in force at that moment; 500 applies when
    // none above 0 is configured.
    const std::int64_t configured = Settings().listLimit;
    limit.PageSize = configured > 0 ? configured : 500;
  }
  limit.SortColumn = req.SortColum.Name();
  limit.SortType = req.SortType.Name();
  return limit;
}

// Works on a view and copies once at the end. Only the end of the text is touched, so a mark at
// its start or middle stays.
std::string TrimSourceMark(std::string_view overview) {
  static constexpr std::string_view kMarks[] = {"©", "豆", "瓣"};
  bool trimmed = true;
  while (trimmed) {
    trimmed = false;
    for (std::string_view mark : kMarks) {
      // Repeated passes make the order of the marks irrelevant. For "好片©豆瓣" the first pass takes
      // off "瓣", the second "豆", the third "©", and a fourth finds nothing and ends the loop. A
      // whole mark is removed by its byte length, so no character is cut in half.
      if (overview.ends_with(mark)) {
        overview.remove_suffix(mark.size());
        trimmed = true;
      }
    }
  }
  return std::string(overview);
}

// Must name every column that EntryOfRow, PublishSizeJobs and ApplyParent read. A field newly used
// there needs its column here too, or entries made from a limited read would differ from those
// made from the whole row.
const storage::SqlLimitReq& ListEntryColumns() {
  static const storage::SqlLimitReq columns{.Columns = {"guid",
                                                        "lan",
                                                        "imdb_id",
                                                        "zelk_id",
                                                        "title",
                                                        "type",
                                                        "posters",
                                                        "poster_width",
                                                        "poster_height",
                                                        "poster_height_width_try",
                                                        "backdrops",
                                                        "backdrop_width",
                                                        "backdrop_height",
                                                        "backdrop_height_width_try",
                                                        "runtime",
                                                        "parent_guid",
                                                        "overview",
                                                        "vote_average",
                                                        "release_date",
                                                        "first_air_date",
                                                        "last_air_date",
                                                        "season_number",
                                                        "episode_number",
                                                        "air_date",
                                                        "number_of_seasons",
                                                        "number_of_episodes",
                                                        "status",
                                                        "path",
                                                        "episode_imdb_id",
                                                        "logic_type"}};
  return columns;
}

model::ItemInfo getItemInfoFromItemRow(const storage::Item& item) {
  model::ItemInfo e = EntryOfRow(item);
  // Comes second because it overwrites fields that EntryOfRow has just filled.
  ApplyParent(item, e);
  return e;
}

// Replaces up to two lookups per row by two queries for the page: first the parents, then the
// parents' parents. The pointers must not be null. The result has one entry per row, at the same
// index.
std::vector<model::ItemInfo> getItemInfosFromItemRows(const std::vector<const storage::Item*>& rows) {
  std::vector<model::ItemInfo> out;
  out.reserve(rows.size());
  std::vector<std::string> parentGuids;
  for (const storage::Item* row : rows) {
    out.push_back(EntryOfRow(*row));
    // Episodes of one season add the same guid several times; the maps below hold it once.
    if (!row->ParentGuid.empty() && HasParentTitles(row->Type)) parentGuids.push_back(row->ParentGuid);
  }
  // The parents (a season, say), then their parents (the show), each read
  // for every entry at once.
  static const storage::SqlLimitReq kParentColumns{.Columns = {"guid", "parent_guid", "title"}};
  static const storage::SqlLimitReq kGrandColumns{.Columns = {"guid", "title", "number_of_seasons"}};
  std::unordered_map<std::string, storage::Item> parents, grands;
  std::vector<std::string> grandGuids;
  if (!parentGuids.empty()) {
    for (storage::Item& p : storage::GetItemListByGuidList(parentGuids, &kParentColumns)) {
      if (!p.ParentGuid.empty()) grandGuids.push_back(p.ParentGuid);
      // The key is copied out first, since moving `p` into the map takes its Guid along.
      std::string guid = p.Guid;
      parents.try_emplace(std::move(guid), std::move(p));
    }
  }
  if (!grandGuids.empty()) {
    for (storage::Item& g : storage::GetItemListByGuidList(grandGuids, &kGrandColumns)) {
      std::string guid = g.Guid;
      grands.try_emplace(std::move(guid), std::move(g));
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const storage::Item& row = *rows[i];
    model::ItemInfo& e = out[i];
    if (row.ParentGuid.empty() || !HasParentTitles(row.Type)) {
      // What is left for ApplyParent here is the folder of a parentless folder-view title, which
      // is still looked up row by row.
      ApplyParent(row, e);
      continue;
    }
    // As episode::GetParentAndGrandTitle answers for the parent.
    e.ParentTitle.clear();
    e.TvTitle.clear();
    // The row's own count is dropped even when the parent cannot be found: an episode whose season
    // is gone shows 0 seasons and no titles.
    e.NumberOfSeasons = 0;
    e.ImdbId = row.EpisodeImdbId;
    auto parent = parents.find(row.ParentGuid);
    if (parent == parents.end()) continue;
    e.ParentTitle = parent->second.Title;
    // A parent without a parent is treated like a show that was not found. The parent's title, set
    // just above, stays; the show title stays empty and the season count 0.
    auto grand = parent->second.ParentGuid.empty() ? grands.end() : grands.find(parent->second.ParentGuid);
    if (grand == grands.end()) continue;
    e.TvTitle = grand->second.Title;
    e.NumberOfSeasons = grand->second.NumberOfSeasons;
  }
  return out;
}

// Takes the library the item cache gives for this item, without regard to a list of readable
// libraries; patchTVAndMediaDBInfo is the step that chooses among those.
model::ItemInfo getItemInfoFromItem(const storage::Item& item) {
  model::ItemInfo e = getItemInfoFromItemRow(item);
  if (auto library = item::Item::GetMdbInfo(item.Guid)) {
    e.AncestorGuid = library->Guid;
    e.AncestorName = library->Name;
    e.AncestorCategory = library->Category;
  }
  return e;
}

model::ItemInfo getItemInfoFromPerson(const storage::Person& person, std::int64_t count) {
  model::ItemInfo e;
  e.Guid = person.Guid;
  e.ImdbId = person.ImdbId;
  e.ZelkId = person.ZelkId;
  e.Title = person.Name;
  e.Poster = person.ProfilePath;
  e.Overview = TrimSourceMark(person.Biography);
  e.Type = itemtype::Person.Name();
  e.NumberOfItem = count;
  return e;
}

// For an existing row CanPlay is 1 whatever the row holds; without a row the record is returned
// before that is set.
model::ItemDetail getItemDetailFromItem(const std::optional<storage::Item>& row) {
  model::ItemDetail d;
  if (!row) return d;
  const storage::Item& item = *row;
  PublishSizeJobs(item);
  d.Guid = item.Guid;
  d.ImdbId = item.ImdbId;
  d.ZelkId = item.ZelkId;
  d.Title = DisplayTitle(item);
  d.OriginalTitle = item.OriginalTitle;
  d.Logos = item.Logos;
  d.Backdrops = item.Backdrops;
  d.Posters = item.Posters;
  d.PosterWidth = item.PosterWidth;
  d.PosterHeight = item.PosterHeight;
  d.VoteAverage = model::ShortestDecimal(item.VoteAverage);
  d.ContentRatings = item.ContentRatings;
  d.ReleaseDate = item.ReleaseDate;
  d.Runtime = item.Runtime;
  d.Overview = TrimSourceMark(item.Overview);
  d.StillPath = item.StillPath;
  d.AirDate = item.AirDate;
  d.SeasonNumber = item.SeasonNumber;
  d.EpisodeNumber = item.EpisodeNumber;
  d.NumberOfEpisodes = item.NumberOfEpisodes;
  d.NumberOfSeasons = item.NumberOfSeasons;
  d.Type = item.Type.Name();
  d.ParentGuid = item.ParentGuid;
  d.LogicType = item.LogicType;
  d.CanPlay = 1;
  // Last, because it may replace the parent guid, the IMDb id and the season count copied above.
  ApplyParent(item, d);
  return d;
}

void patchFavoriteInfo(const std::string& userGuid, std::vector<model::ItemInfo>& list) {
  PatchFavorites(userGuid, list, true);
}

void patchPlayFavoriteInfo(const std::string& userGuid, std::vector<model::ItemInfo>& list) {
  PatchFavorites(userGuid, list, false);
}

void patchItemWatched(const std::string& userGuid, std::vector<model::ItemInfo>& list) {
  if (list.empty()) return;
  std::unordered_map<std::string, storage::ItemUserPlay> records;
  for (storage::ItemUserPlay& r : storage::GetUserWatchRecordList(userGuid, GuidsOfEntries(list))) {
    // If an item has several records, the first one returned is kept.
    records.try_emplace(r.ItemGuid, std::move(r));
  }
  for (model::ItemInfo& e : list) {
    // Only this field is reset for an entry without a record; its times and video guid stay as
    // they were.
    e.Watched = 0;
    auto it = records.find(e.Guid);
    if (it == records.end()) continue;
    e.Watched = it->second.Watched;
    e.WatchedTs = it->second.Ts;
    e.Ts = it->second.Ts;
    // This chooses the stream whose duration patchItemDuration reads, so that step has to come
    // after this one to follow the user's record.
    e.VideoGuid = it->second.VideoGuid;
  }
}

void patchResolutionTag(std::vector<model::ItemInfo>& list) {
  if (list.empty()) return;
  // Per entry, a bit for each shown tag it has.
  std::unordered_map<std::string, unsigned> tags;
  for (storage::ItemTag& t : storage::GetTagByItemGuidsAndType(GuidsOfEntries(list), tagtype::Resolution)) {
    tags[std::move(t.ItemGuid)] |= ShownResolutionBit(t.Tag);
  }
  for (model::ItemInfo& e : list) {
    // Replaces the whole stream record, not just the resolutions, so a step that fills its other
    // fields has to run later.
    e.MediaStream = model::MediaStreamInfo{};
    if (auto it = tags.find(e.Guid); it != tags.end()) SetShownResolutions(e, it->second);
  }
}

model::ItemInfo getItemInfoFromListPageRow(const storage::ListPageRow& row) {
  model::ItemInfo e = getItemInfoFromItemRow(row.Row);
  // Duration and tags came with the row, which saves the page the queries of patchItemDuration and
  // patchResolutionTag.
  e.Duration = row.NewestVideoDuration;
  unsigned bits = 0;
  for (const std::string& tag : row.Tags) bits |= ShownResolutionBit(tag);
  SetShownResolutions(e, bits);
  return e;
}

void patchTVShowInfo(model::ItemInfo& entry) {
  // The type is not checked here, unlike in the list steps, so the caller must pass a show.
  PatchShows({&entry});
}

void patchTVInfo(std::vector<model::ItemInfo>& list) {
  PatchShows(ShowEntries(list));
}

void patchTVAndMediaDBInfo(std::vector<model::ItemInfo>& list, const std::vector<std::string>& readable,
                           bool listedThroughReadable) {
  if (list.empty() || readable.empty()) return;
  PatchShows(ShowEntries(list));
  if (listedThroughReadable && readable.size() == 1) {
    // Every entry was found through its link to the one library: reading
    // the links again would only find that library. An empty entry stands
    // for a row gone since and has none.
    for (model::ItemInfo& e : list) {
      if (!e.Guid.empty()) SetEntryLibrary(e, readable.front());
    }
    return;
  }
  // With several libraries, or entries listed some other way, the links decide. An entry with no
  // link into `readable` keeps the library fields it had.
  const auto libraries = storage::GetFirstLibraryOfItems(GuidsOfEntries(list), readable);
  for (model::ItemInfo& e : list) {
    auto link = libraries.find(e.Guid);
    if (link != libraries.end()) SetEntryLibrary(e, link->second);
  }
}

void patchTVAndLinkedLibraries(std::vector<model::ItemInfo>& list, const std::vector<std::string>& links) {
  PatchShows(ShowEntries(list));
  // Links belong to entries by position; the loop stops at the shorter of the two, leaving further
  // entries without a library from here.
  for (std::size_t i = 0; i < list.size() && i < links.size(); ++i) {
    if (!links[i].empty()) SetEntryLibrary(list[i], links[i]);
  }
}

void patchEpisodeAndSeasonInfo(std::vector<model::ItemInfo>& list) {
  static const storage::SqlLimitReq kTitleColumns{.Columns = {"guid", "type", "parent_guid", "title"}};
  // The queries follow from one entry to the next level, so they run per entry. Each call writes
  // to list[i] alone, which lets them overlap without a lock.
  ForEachEntry("patchEpisodeAndSeasonInfo", list.size(), [&](std::size_t i) {
    model::ItemInfo& e = list[i];
    if (e.Type == itemtype::Episode.Name()) {
      std::string seasonGuid = e.ParentGuid;
      if (seasonGuid.empty()) {
        // Entries may come without a parent guid; the item's own row then supplies it, at the cost
        // of a third query.
        if (auto self = storage::GetItemColumns(e.Guid, &kTitleColumns)) seasonGuid = self->ParentGuid;
      }
      if (seasonGuid.empty()) return;
      auto season = storage::GetItemColumns(seasonGuid, &kTitleColumns);
      if (!season || season->ParentGuid.empty()) return;
      if (auto show = storage::GetItemColumns(season->ParentGuid, &kTitleColumns)) e.TvTitle = show->Title;
    } else if (e.Type == itemtype::Season.Name()) {
      if (e.ParentGuid.empty()) return;
      if (auto show = storage::GetItemColumns(e.ParentGuid, &kTitleColumns)) e.TvTitle = show->Title;
    } else if (e.Type == itemtype::Video.Name() && e.ParentGuid == "-1") {
      // Needs the library and media guids on the entry, so the step that sets AncestorGuid has to
      // run before.
      e.ParentGuid = file_view::GetParentGuidByMdbAndMediaGuid(e.AncestorGuid, e.MediaGuid);
    }
  });
}

void patchItemDuration(std::vector<model::ItemInfo>& list) {
  // An entry with a chosen video stream takes its duration, the others their
  // newest video stream's, read for the whole page at once.
  std::vector<std::size_t> chosen;
  std::vector<std::string> newest;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].VideoGuid.empty())
      newest.push_back(list[i].Guid);
    else
      chosen.push_back(i);
  }
  // ForEachEntry counts through `chosen`, not through the list: if only the third entry has a
  // stream, `chosen` is {2} and call 0 works on list[2].
  ForEachEntry("patchItemDuration", chosen.size(), [&](std::size_t i) {
    model::ItemInfo& e = list[chosen[i]];
    if (auto stream = storage::GetMediaStreamByGuid(e.VideoGuid)) e.Duration = stream->Duration;
  });
  const auto durations = storage::GetNewestVideoDurationOfItems(newest);
  for (model::ItemInfo& e : list) {
    // Entries with a chosen stream are passed over, even if that stream was not found, and then
    // keep the duration they had.
    if (!e.VideoGuid.empty()) continue;
    if (auto it = durations.find(e.Guid); it != durations.end()) e.Duration = it->second;
  }
}

}  // namespace zelk::handler
