// Catalogue rows turned into the answer records of the application API, and
// the enrichment steps ("patches") that add a user's marks, qualities, show
// titles, library names, season counts and durations to a list of entries.
//
// Everything here takes the user guid and records and needs no request. The
// patches change the given entries in place with one query per step for all
// entries, plus per-entry work run on a few pooled workers; each patch
// returns only when every entry is finished, and a failure inside one
// entry's work is logged and leaves that entry as it was. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/item_info.h"
#include "internal/model/model.h"
#include "internal/storage/item.h"
#include "internal/storage/item_list_reads.h"
#include "internal/storage/person.h"
#include "internal/storage/storage.h"
#include "internal/storage/tag.h"

namespace zelk::handler {

// The request's tag filters as (value, type) pairs, in this order and each
// only when set: genre number, decade, audio type, colour range, region,
// resolution, recognition status ("MatchType"). "watched" and "type" are
// passed on separately by the list queries.
std::vector<storage::ItemTag> getTagsFromReq(const model::ItemListReq& req);

// The paging and order of a list request: page below 1 reads as 1, a page
// size below 1 as the configured `list_limit`; the client's sort column and
// direction (checked with checkSortReq first).
storage::SqlLimitReq getSqlLimitReq(const model::ItemListReq& req);

// The overview without the trailing characters of the "©豆瓣" source mark.
std::string TrimSourceMark(std::string_view overview);

// A list entry for a catalogue row. Publishes the poster and backdrop size
// jobs the row still needs and fills the library fields from the library
// cache; an Episode, Directory or Video with a parent gets its parent's and
// show's titles, a parentless folder-view title the folder of its newest
// file.
model::ItemInfo getItemInfoFromItem(const storage::Item& item);
// The same without the library fields, for a page whose entries all get them
// from patchTVAndMediaDBInfo.
model::ItemInfo getItemInfoFromItemRow(const storage::Item& item);
// The same for many rows, in their order, with the titles from above the
// rows read for all of them at once.
std::vector<model::ItemInfo> getItemInfosFromItemRows(const std::vector<const storage::Item*>& rows);
// The item columns the two above read: a page of entries reads no others.
const storage::SqlLimitReq& ListEntryColumns();
// The entry getItemInfoFromItemRow makes of the row, with the duration and
// resolutions patchItemDuration and patchResolutionTag give an entry without
// a chosen video stream; `row` read with ListEntryColumns and the
// resolution tags.
model::ItemInfo getItemInfoFromListPageRow(const storage::ListPageRow& row);
// A "Person" entry for a person row with the number of its titles.
model::ItemInfo getItemInfoFromPerson(const storage::Person& person, std::int64_t count);
// The detail record of a row; with none every field is empty.
model::ItemDetail getItemDetailFromItem(const std::optional<storage::Item>& item);

// is_favorite 1 for entries whose guid or zelk id the user marked, among the
// favourites of the entries' guids.
void patchFavoriteInfo(const std::string& userGuid, std::vector<model::ItemInfo>& list);
// The same comparing guids only.
void patchPlayFavoriteInfo(const std::string& userGuid, std::vector<model::ItemInfo>& list);
// watched, watched_ts, ts and video_guid from the user's play records.
void patchItemWatched(const std::string& userGuid, std::vector<model::ItemInfo>& list);
// media_stream: the entries' resolution tags among 8k, 4k, 1080p, 720p,
// 480p, Others, in that order; other values dropped.
void patchResolutionTag(std::vector<model::ItemInfo>& list);
// Library name, guid and category among the readable libraries, and the season fields
// of shows; nothing without entries or libraries. `listedThroughReadable`
// says every entry was listed through a link to one of `readable` (as the
// item list's own query does), which spares reading the links again when
// there is only one.
void patchTVAndMediaDBInfo(std::vector<model::ItemInfo>& list, const std::vector<std::string>& readable,
                           bool listedThroughReadable = false);
// The same for entries whose links were read with their rows: `links[i]` is
// the library guid GetFirstLibraryOfItems answers for entry i among the
// readable libraries (empty for none).
void patchTVAndLinkedLibraries(std::vector<model::ItemInfo>& list, const std::vector<std::string>& links);
// The season fields of the show entries among `list`, read for all at once,
// as patchTVAndMediaDBInfo gives them, for entries whose library is known.
void patchTVInfo(std::vector<model::ItemInfo>& list);
// The season counts of one show entry; a show with exactly one season also
// gets that season's guid, number and dates.
void patchTVShowInfo(model::ItemInfo& entry);
// Show titles of episodes and seasons, folder ids of videos whose parent is
// "-1".
void patchEpisodeAndSeasonInfo(std::vector<model::ItemInfo>& list);
// duration from the entry's video stream, or else the newest video stream of
// the item's newest media file.
void patchItemDuration(std::vector<model::ItemInfo>& list);

// Runs fn(0) .. fn(n-1) on the calling thread and up to a few pooled
// workers and returns when all are done. A failure inside one call is logged
// as "handle(<name>) recover error : ..." and the others go on.
void ForEachEntry(std::string_view name, std::size_t n, const std::function<void(std::size_t)>& fn);

}  // namespace zelk::handler
