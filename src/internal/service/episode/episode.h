// The episode builder: a file the metadata service identified as an episode
// becomes an Episode item under its library's show and season (built on
// demand), or another media version of the episode the library already has;
// and the re-identification of an item as an episode.
//
// Build holds the named lock
//   "scraper_" + library + "_zelkId_" + zelk id + "_seasonNum_" + s + "_episodeNum_" + e
// for its whole run, so two files of one episode make one item; then, inside
// GetOrBuildTvSeason, the show lock and the season lock, and last the
// existing episode's own lock (its bare guid) while it adds a media version.
//
// Every write of one call is one transaction: a failure leaves the
// catalogue as it was (a show or season built for it stays only on the
// building road, where they are committed on their own). All functions are
// thread-safe; the re-identifications expect the caller to run them one at a
// time per library, as the rescrape does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "infra/mlog/mlog.h"
#include "internal/common/media_file_message.h"
#include "internal/model/tagtype/tagtype.h"
#include "internal/pkg/clouditem/records.h"
#include "internal/service/cloud/cloud.h"
#include "internal/service/model/item_scrap.h"
#include "internal/storage/item.h"
#include "internal/storage/media_file.h"

namespace zelk::episode {

std::string EpisodeLockKey(const std::string& libraryGuid, const std::string& zelkId, std::int64_t seasonNumber,
                           std::int64_t episodeNumber);

// The media record that now stands for the file: a new Episode item's, or a
// further version of the library's episode of the same zelk id, season and
// episode number (above 0). None when nothing was stored: no identification,
// no show or season, or a failed commit.
std::optional<storage::ItemMedia> Build(const mlog::Context& ctx, const clouditem::TvEpisode* episode,
                                        const clouditem::CleanData* id, const common::MediaFileMessage* msg,
                                        tagtype::RecognitionStatus status);

// Rewrites the item params.ItemGuid as the episode of `result` (which must
// carry identification and an episode), under its library's show and season
// (built when missing and committed with the episode), or folds it into the
// library's equal episode, which then stands in params.ItemGuid. Without
// the rescrape flag the item gets its library link.
void SaveItemToEpisode(const cloud::ScrapResult& result, model::ItemScrapParams& params, bool rescrape);

// Rewrites the item as a bare episode (season and episode numbers only) of
// the show the source id names ("zelk_id", "imdb_id" or "tmdb_id"), or folds
// it into the library's equal episode, which then stands in params.ItemGuid.
void SaveItemToUnknownEpisode(const std::string& sourceId, const std::string& source, std::int64_t seasonNumber,
                              std::int64_t episodeNumber, model::ItemScrapParams& params);

// The episode (or movie) the service names for a known id, and its adult
// flag; none on a failed request or when the answer names neither.
std::pair<std::optional<cloud::ScrapResult>, bool> ScrapEpisodeBySourceId(
    const std::string& sourceId, const std::string& lan, const std::string& source, std::int64_t seasonNumber,
    std::int64_t episodeNumber, const std::string& libraryGuid);

// Folds the re-identified item into `existing` (the library's equal
// episode): its media files and users' play records move there, the file's
// stream tags that the episode, its season and its show lack are added, and
// the item is removed, in one transaction; params.ItemGuid becomes the
// episode's. False when there is nothing to fold into (none, or the item
// itself); true otherwise, also when the fold failed (logged; nothing
// changed), since the item must then not become a second equal episode.
bool MergeEpisode(const std::optional<storage::Item>& existing, model::ItemScrapParams& params);

}  // namespace zelk::episode
