/*
 * Turns an identified file into a stored episode, or into a further media version of one the
 * library has, and looks up episodes by a known source id. Build takes the episode's lock, gets
 * the season and show, searches for an equal episode and only then commits a new item with its
 * media, stream, library link and tag. ScrapEpisodeBySourceId stores nothing: it wraps the
 * service's answer as a movie or an episode.
 */
#include "internal/service/episode/episode.h"

#include "infra/keylock/keylock.h"
#include "infra/zlog/zlog.h"
#include "internal/common/built_commit.h"
#include "internal/common/item_lock.h"
#include "internal/common/item_merge.h"
#include "internal/common/item_record.h"
#include "internal/pkg/clouditem/clouditem.h"
#include "internal/service/episode/mapping.h"
#include "internal/service/episode/tv.h"
#include "internal/storage/commit.h"
#include "internal/util/paths.h"

namespace zelk::episode {

const zlog::Entry& EpisodeLog() {
  static const zlog::Entry log = zlog::Entry().WithField("module", "episodeBuilder");
  return log;
}

std::string EpisodeLockKey(const std::string& libraryGuid, const std::string& zelkId, std::int64_t seasonNumber,
                           std::int64_t episodeNumber) {
  // For library lib, show t-100, season 1, episode 2 this gives
  // scraper_lib_zelkId_t-100_seasonNum_1_episodeNum_2. Without the library in it, equal episodes
  // of two libraries would wait for each other.
  return "scraper_" + libraryGuid + "_zelkId_" + zelkId + "_seasonNum_" + std::to_string(seasonNumber) +
         "_episodeNum_" + std::to_string(episodeNumber);
}

std::optional<storage::ItemMedia> Build(const mlog::Context& ctx, const clouditem::TvEpisode* episode,
                                        const clouditem::CleanData* id, const common::MediaFileMessage* msg,
                                        tagtype::RecognitionStatus status) {
  if (episode == nullptr || msg == nullptr || id == nullptr) {
    EpisodeLog().Warn("scRes or mediaMsg is nil");
    return std::nullopt;
  }
  const std::string& libraryGuid = msg->MediaDB.Guid;
  const std::string& lan = msg->MediaDB.Lan;
  storage::ItemMedia media = common::GetDefaultItemMedia(*msg);
  media.RecognitionStatus = status;

  // Must come before the search below: the second of two files then waits and finds the item the
  // first one committed. Otherwise both could find none and each add an episode.
  auto lock =
      keylock::LockNamed(EpisodeLockKey(libraryGuid, id->zelkId, episode->season_number, episode->episode_number));
  auto [seasonGuid, showGuid] = GetOrBuildTvSeason(libraryGuid, lan, id->zelkId, episode->season_number, status);
  // An empty season guid is how a failure shows; an episode without a season is not stored.
  if (seasonGuid.empty()) {
    EpisodeLog().Error("GetOrBuildTvSeason failed, zelkId: {}", id->zelkId);
    return std::nullopt;
  }

  // Episodes numbered 0 or below are never merged: each such file is an
  // episode of its own.
  if (episode->episode_number > 0) {
    if (auto existing = common::GetLockItemByZelkIdAndEpisodeNum(
            id->zelkId, episode->season_number, episode->episode_number, itemtype::Episode, lan, libraryGuid)) {
      return common::MergeItemByGuid(ctx, existing->Item.Guid, *msg);
    }
  }

  storage::Item item = EpisodeItem(*episode, *id, "", lan, std::string(util::Base(msg->Path)));
  item.ParentGuid = seasonGuid;
  media.ItemGuid = item.Guid;
  storage::MediaStream stream = common::GetDefaultMediaStream(media);
  // Links and tags read the item's guid and creation time, so they are built before the item is
  // moved into the commit. The one link goes to the library; the season is reached through
  // ParentGuid.
  std::vector<storage::ItemAncestor> links{LibraryLink(item.Guid, libraryGuid, item.CreateTime)};
  std::vector<storage::ItemTag> tags{
      storage::ItemTag{.ItemGuid = item.Guid, .Tag = std::to_string(status), .Type = tagtype::MatchType}};
  if (auto r = common::CommitBuilt(storage::CommitParts{.items = {std::move(item)},
                                                        .media = media,
                                                        .stream = std::move(stream),
                                                        .ancestors = std::move(links),
                                                        .tags = std::move(tags)});
      !r) {
    EpisodeLog().Error("commit item error : {}", r.error().Text());
    return std::nullopt;
  }
  // Reached only for a new episode that was committed; a merged file has returned earlier.
  renewTv(showGuid);
  return media;
}

std::pair<std::optional<cloud::ScrapResult>, bool> ScrapEpisodeBySourceId(
    const std::string& sourceId, const std::string& lan, const std::string& source, std::int64_t seasonNumber,
    std::int64_t episodeNumber, const std::string& /*libraryGuid*/) {
  auto answer = clouditem::RequestEpisodeDetail(
      {.SourceId = sourceId, .Language = lan, .Source = source, .Season = seasonNumber, .Episode = episodeNumber});
  if (!answer) {
    EpisodeLog().Error("scrap imdbid {} {} error : {}", sourceId, lan, answer.error().Text());
    return {std::nullopt, false};
  }
  // A movie without a zelk id leaves the choice to the episode. The flag is read before the record
  // is moved out.
  if (answer->movie && !answer->movie->zelk_id.empty()) {
    const bool adult = answer->movie->adult;
    return {cloud::ScrapResult{.ItemType = "Movie", .CleanData = answer->cleanData, .Movie = std::move(answer->movie)},
            adult};
  }
  // Season 0 is accepted, a negative season is not.
  if (answer->episode && answer->episode->season_number >= 0) {
    const bool adult = answer->episode->adult;
    return {cloud::ScrapResult{
                .ItemType = "Episode", .CleanData = answer->cleanData, .Episode = std::move(answer->episode)},
            adult};
  }
  return {std::nullopt, false};
}

}  // namespace zelk::episode
