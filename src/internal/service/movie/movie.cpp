/*
 * Turns a film record from the metadata service into catalogue rows, and asks the service for such
 * records. A new file goes through Build, which either adds it to the film the library already has
 * or commits a new item with its media, stream, people, tags and library link. An item that
 * already exists goes through SaveItemToMovie, which merges it into its twin or rewrites its row.
 * Both share the same helpers for the row, tags and credits, and both send the index message after
 * the commit has succeeded. The lookups by source id end in AskService, which sorts the answer
 * into film, episode or nothing.
 */
#include "internal/service/movie/movie.h"

#include <string>
#include <utility>
#include <vector>

#include "infra/clock/clock.h"
#include "infra/keylock/keylock.h"
#include "internal/common/built_commit.h"
#include "internal/common/image.h"
#include "internal/common/item_lock.h"
#include "internal/common/item_merge.h"
#include "internal/common/item_record.h"
#include "internal/common/item_tag.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/pkg/clouditem/clouditem.h"
#include "internal/service/model/media_jobs.h"
#include "internal/service/person/person.h"
#include "internal/service/search/search.h"
#include "internal/storage/commit.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/item_rewrite.h"
#include "internal/storage/stream.h"
#include "internal/storage/tag.h"
#include "internal/util/text.h"

namespace zelk::movie {
namespace {

zlog::Entry Logger(const mlog::Context& ctx) {
  return mlog::GetLogger(ctx).WithField("module", "movieBuilder");
}

zlog::Entry Logger() {
  return Logger(mlog::Context{});
}

// The certification of the first US release that lists any release date.
std::string UsCertification(const std::optional<clouditem::ReleaseDates>& dates) {
  if (!dates) return {};
  for (const auto& r : dates->results) {
    // A US entry without dates is passed over and the search goes on. Of the entry taken, the
    // first date's certification counts, even when it is blank.
    if (r.iso_3166_1 == "US" && !r.release_dates.empty()) return r.release_dates.front().certification;
  }
  return {};
}

// The item of `movie` under `guid`, with its images resolved (and queued) for
// that guid. Columns the two builder roads set differently are left to them.
storage::Item MovieItem(const clouditem::Movie& movie, const std::optional<clouditem::CleanData>& cleanData,
                        const std::string& guid, const std::string& lan) {
  const std::int64_t now = clock::NowMillis();
  storage::Item item{
      .Guid = guid,
      .ZelkId = movie.zelk_id,
      .ImdbId = movie.imdb_id,
      .TmdbId = movie.tmdb_id,
      .Type = itemtype::Movie,
      .Lan = lan,
      .Title = movie.title,
      .OriginalTitle = movie.original_title,
      .Overview = movie.overview,
      .Runtime = movie.runtime,
      .ReleaseDate = movie.release_date,
      .AlternativeTitles = common::GetAlternativeTitlesString(movie.alternative_titles),
      .ContentRatings = UsCertification(movie.release_dates),
      .AirDate = movie.release_date,
      .VoteAverage = movie.vote_average,
      .VoteCount = movie.vote_count,
      .Status = movie.status,
      .FetchStatus = 1,
      .CreateTime = now,
      .UpdateTime = now,
  };
  // The readings come with the clean data alone; without it Pinyin and SortTitle stay empty.
  if (cleanData) {
    item.Pinyin = common::GetPinYinString(cleanData->pinYin);
    const util::SortTitleTable readings(cleanData->pinYin.begin(), cleanData->pinYin.end());
    item.SortTitle = util::GetSortTitle(movie.title, &readings);
  }
  // The record's own poster wins unless it is empty; its backdrop whenever it
  // is given at all.
  item.Posters = movie.poster_path && !movie.poster_path->empty() ? common::ScrapImagePath(*movie.poster_path, guid)
                                                                  : common::GetPoster(movie.images, lan, guid);
  item.Backdrops = movie.backdrop_path ? common::ScrapImagePath(*movie.backdrop_path, guid)
                                       : common::GetBackdrop(movie.images, lan, guid);
  item.Logos = common::GetLogo(movie.images, lan, guid);
  return item;
}

// Genre, decade and production-country tags, in this order.
std::vector<storage::ItemTag> MetadataTags(const clouditem::Movie& movie, const std::string& guid) {
  std::vector<storage::ItemTag> tags = common::GetItemTagFromGenres(guid, movie.genres);
  auto decade = common::GetDecadeTag(guid, movie.release_date);
  tags.insert(tags.end(), decade.begin(), decade.end());
  auto locate = common::GetLocateTag(guid, movie.production_countries);
  tags.insert(tags.end(), locate.begin(), locate.end());
  return tags;
}

std::vector<storage::ItemPerson> Credits(const clouditem::Movie& movie, const std::string& guid,
                                         const std::string& lan) {
  return person::ItemPeople(guid, lan, movie.credits ? &*movie.credits : nullptr);
}

// The flag in the returned pair is the record's adult mark, false when there is no result. A
// request by film id may be answered with an episode, so callers have to look at ItemType before
// using Movie. A film without a zelk_id is not accepted, since later look-ups and locks go by that
// id.
std::pair<std::optional<cloud::ScrapResult>, bool> AskService(clouditem::ZelkScrapReq req) {
  auto data = clouditem::RequestMovie(req);
  if (!data) {
    Logger().Error("scrap imdbid {} {} error : {}", req.SourceId, req.Language, data.error().Text());
    return {std::nullopt, false};
  }
  if (data->movie && !data->movie->zelk_id.empty()) {
    // Read before the record is moved into the result: the pair's first half is built first, and
    // the record should not be read after that.
    const bool adult = data->movie->adult;
    return {cloud::ScrapResult{
                .ItemType = "Movie", .CleanData = std::move(data->cleanData), .Movie = std::move(data->movie)},
            adult};
  }
  // Season 0 is accepted; a negative number marks an episode record as unusable.
  if (data->episode && data->episode->season_number >= 0) {
    const bool adult = data->episode->adult;
    return {cloud::ScrapResult{
                .ItemType = "Episode", .CleanData = std::move(data->cleanData), .Episode = std::move(data->episode)},
            adult};
  }
  // An answer with neither record is not logged, but the caller sees the same empty result as
  // after a failed request.
  return {std::nullopt, false};
}

}  // namespace

std::optional<storage::ItemMedia> Build(const mlog::Context& ctx, const std::optional<clouditem::Movie>& movie,
                                        const std::optional<clouditem::CleanData>& cleanData,
                                        const common::MediaFileMessage& msg, tagtype::RecognitionStatus status) {
  auto log = Logger(ctx);
  if (!movie) {
    log.Warn("scpRes or mediaMsg is nil");
    return std::nullopt;
  }
  const std::string& library = msg.MdbGuid;
  const std::string& lan = msg.Lan;

  storage::ItemMedia media = common::GetDefaultItemMedia(msg);
  // Counts for a new film only. The merge below works from msg and does not get the status, so a
  // second version of a film keeps its default one.
  media.RecognitionStatus = status;

  // Held across the look-up and the commit. Two copies of one film scanned at once would otherwise
  // both find nothing and create two items; with the lock the second waits, finds the first and is
  // merged. The name joins library and film id, so other films and other libraries do not wait.
  auto movieLock = keylock::LockNamed("scraper_" + library + "_zelkId_" + movie->zelk_id);
  if (auto existing = common::GetLockItemByZelkId(movie->zelk_id, itemtype::Movie, lan, library)) {
    // Another version of a film the library has: only the file is added.
    auto merged = common::MergeItemByGuid(ctx, existing->Item.Guid, msg);
    // The item came back locked and stays so until the file has been added. The locks are released
    // in the reverse order of taking them.
    existing->Lock.UnLock();
    movieLock.UnLock();
    return merged;
  }

  // Made before any row exists, because the images, tags, credits, library link and media all
  // refer to the item by it.
  const std::string guid = util::GenerateGuid();
  storage::Item item = MovieItem(*movie, cleanData, guid, lan);
  media.ItemGuid = guid;

  std::vector<storage::ItemTag> tags = MetadataTags(*movie, guid);
  // The status is stored a second time as a tag, in decimal: a film recognised by the service,
  // status 2, gets the MatchType tag "2".
  tags.push_back({.ItemGuid = guid, .Tag = std::to_string(status), .Type = tagtype::MatchType});
  auto credits = Credits(*movie, guid, lan);
  const std::int64_t now = clock::NowMillis();
  std::vector<storage::ItemAncestor> link{
      {.ItemGuid = guid, .AncestorGuid = library, .CreateTime = now, .UpdateTime = now}};
  storage::MediaStream stream = common::GetDefaultMediaStream(media);

  // All rows of the film go into one commit. On failure the caller gets no media and no index
  // message is sent. The media is copied in, not moved, because it is returned below.
  if (auto r = common::CommitBuilt(storage::CommitParts{.items = {std::move(item)},
                                                        .media = media,
                                                        .stream = std::move(stream),
                                                        .itemPersons = std::move(credits),
                                                        .ancestors = std::move(link),
                                                        .tags = std::move(tags)});
      !r) {
    log.Error("commit item error : {}", r.error().Text());
    return std::nullopt;
  }
  // Sent after the commit, since the indexer reads the item back from the database by its guid.
  search::SendIndexGuid({.Guid = guid, .Type = itemtype::Movie, .Lan = lan});
  return media;
}

// Works on an item that is already in the catalogue. A result without a film changes nothing. With
// `rescrap` the whole row is replaced; without it the row is updated and the library link added.
// Callers should read params.ItemGuid again afterwards, as a merge changes it, and no error is
// returned: a failed commit is only logged.
void SaveItemToMovie(const cloud::ScrapResult& result, model::ItemScrapParams& params, bool rescrap) {
  if (!result.Movie) return;
  const clouditem::Movie& movie = *result.Movie;
  auto log = Logger();
  static const std::vector<storage::ItemTag> kNoTags;
  const auto& streamTags = params.StreamTagList ? *params.StreamTagList : kNoTags;

  // The second test matters when an item is identified as the film it already is: the look-up then
  // finds the item itself, which must be rewritten and not merged into itself.
  if (auto existing = storage::GetItemByZelkId(movie.zelk_id, itemtype::Movie, params.Lan, params.AncestorGuid);
      existing && existing->Guid != params.ItemGuid) {
    // The library has this film already: the item joins it.
    if (common::MergeItem(params.ItemGuid, existing->Guid, streamTags, existing->Guid)) {
      // Changed only after a successful merge, so after a failed one the caller still holds the
      // guid of its own item.
      params.ItemGuid = existing->Guid;
    }
    // The merge ends the work either way: the clean slate and stream drops in params, the index
    // message and the subtitle requests below belong to the rewrite.
    return;
  }

  storage::Item item = MovieItem(movie, result.CleanData, params.ItemGuid, params.Lan);
  // Dir is expected without a slash at its end: "/lib/films" and "a.mkv" give "/lib/films/a.mkv".
  item.Path = params.Dir + "/" + params.Filename;
  item.Filename = params.Filename;

  storage::RewriteParts parts;
  parts.inserts.tags = MetadataTags(movie, params.ItemGuid);
  parts.inserts.tags.insert(parts.inserts.tags.end(), streamTags.begin(), streamTags.end());
  parts.inserts.itemPersons = Credits(movie, params.ItemGuid, params.Lan);
  // A rescrape's clean slate goes in the same transaction as the new row.
  if (params.ClearTagsAndPeople) parts.clearTagsAndPeople.push_back(params.ItemGuid);
  parts.dropStreams = params.DropStreams;
  // Both branches copy the item, because the subtitle request after the commit still needs it.
  if (rescrap) {
    log.Debug("rescrap item json : {} {} {}", item.Guid, item.ZelkId, item.Title);
    parts.replace = item;  // the whole row, so no column of a former identity stays
  } else {
    const std::int64_t now = clock::NowMillis();
    parts.inserts.ancestors.push_back(
        {.ItemGuid = params.ItemGuid, .AncestorGuid = params.AncestorGuid, .CreateTime = now, .UpdateTime = now});
    parts.update = item;
  }
  if (auto r = common::CommitBuilt(std::move(parts)); !r) {
    log.Error("^^^^^^^^^^^^^^^^^^^^^^^^^^commit error : {}", r.error().Text());
    // Leaves before the index and subtitle requests, so neither is queued for a rewrite that was
    // not stored.
    return;
  }

  search::SendIndexGuid({.Guid = params.ItemGuid, .Type = itemtype::Movie, .Lan = params.Lan});
  log.Debug("begin commit subtitle {}", params.MediaGuid);
  static const std::vector<storage::MediaStream> kNoStreams;
  const auto& streams = params.StreamList ? *params.StreamList : kNoStreams;
  // A rescrape checks the library's settings here and goes on only with the value 1 and a
  // language. The other road passes the settings along and leaves the decision to the service.
  if (rescrap) {
    if (params.MediaDB.AutoScrapSubtitle == 1 && !params.MediaDB.SubtitleLan.empty()) {
      model::Subtitles()->RescrapItemSubtitle(item, streams, params.MediaDB.SubtitleLan);
    }
  } else {
    model::Subtitles()->CheckRemoteSubtitle(params.MediaGuid, streams, params.MediaDB.AutoScrapSubtitle,
                                            params.MediaDB.SubtitleLan);
  }
}

std::pair<std::optional<cloud::ScrapResult>, bool> ScrapMovieBySourceId(const std::string& sourceId,
                                                                        const std::string& lan,
                                                                        const std::string& source,
                                                                        const std::string& libraryGuid) {
  // An empty id names no film: it would match any item whose id is unknown.
  if (sourceId.empty()) return {std::nullopt, false};
  // A hit in the library saves the request to the service. The result then holds nothing but
  // ItemGuid: ItemType and Movie are empty and the adult flag is false, so callers must check
  // ItemGuid first.
  if (auto found = storage::GetItemBySourceId(sourceId, source, lan, libraryGuid, itemtype::Movie)) {
    return {cloud::ScrapResult{.ItemGuid = found->Guid}, false};
  }
  return ScrapMovieBySourceIdByRemote(sourceId, lan, source, libraryGuid);
}

std::pair<std::optional<cloud::ScrapResult>, bool> ScrapMovieBySourceIdByRemote(const std::string& sourceId,
                                                                                const std::string& lan,
                                                                                const std::string& source,
                                                                                const std::string&) {
  // Goes to the service without looking in the library; the library guid is accepted but not used.
  return AskService({.SourceId = sourceId, .Language = lan, .Source = source});
}

std::pair<std::optional<cloud::ScrapResult>, bool> ReScrapMovieBySourceId(const std::string& sourceId,
                                                                          const std::string& lan,
                                                                          const std::string& source, const std::string&,
                                                                          const std::string& fileHash) {
  // Skips the library look-up as well, since a rescrape wants a fresh record even for a film
  // already there. The request is marked as a rescrape and carries the file's hash.
  return AskService({.SourceId = sourceId, .Language = lan, .Source = source, .IsRescrap = true, .FileHash = fileHash});
}

}  // namespace zelk::movie
