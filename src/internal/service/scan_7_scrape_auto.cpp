/*
 * Recognises one file and turns the answer into catalogue rows. Run passes a single Recognition
 * through the steps, each of which is tried only while its result is still empty, and then lets
 * the item type pick the merge or the builder. Ending with none is a normal outcome, which Full
 * answers by building a plain video. A recognised episode also leaves an entry in SeasonRescrape's
 * cache, and the expiry of that entry starts autoRevertVideo on the sweeper's thread. The named
 * locks taken in Run last until it returns, so a second file of the same season or content sees
 * the rows of the first.
 */
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

#include "infra/keylock/keylock.h"
#include "infra/zlog/zlog.h"
#include "internal/common/item_merge.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/model/tagtype/tagtype.h"
#include "internal/pkg/cloudstorage/cloudstorage.h"
#include "internal/service/checker/checker.h"
#include "internal/service/episode/episode.h"
#include "internal/service/movie/movie.h"
#include "internal/service/nfo/nfo.h"
#include "internal/service/scan_7_scrape.h"
#include "internal/storage/item_lookup.h"
#include "internal/util/file.h"
#include "internal/util/filehash.h"
#include "internal/util/paths.h"
#include "internal/util/storepath.h"
#include "zelkvideo/video-util/video_util.h"

namespace zelk::service::autoscrap {
namespace {

// The state the steps share. An empty result lets the next step try, and adult is weighed against
// the library's setting only once a result exists. The status stays at its default for a content
// hash match and for an episode put together from a sibling.
struct Recognition {
  std::optional<cloud::ScrapResult> result;
  bool adult = false;
  tagtype::RecognitionStatus status = tagtype::RecognitionDefault;
};

// Empty when the answer carries no CleanData; Run then queues no season rescrape, as there would
// be no show id to hand over.
std::string ZelkIdOf(const cloud::ScrapResult& r) {
  return r.CleanData ? r.CleanData->zelkId : std::string();
}

// Step: the ids an NFO file beside the video gives.
void ByNfo(const zlog::Entry& log, const model::MediaDBConfig& config, const std::string& dir,
           const std::string& fileName, Recognition& rec) {
  const nfo::NFOInfo info = nfo::GetNfoInfoFromFile(dir, fileName);
  // Without a type there are no ids to ask for, so this leaves before the failure warning at the
  // end.
  if (info.ItemType.empty()) return;
  log.Info("judge by nfo info result : {}", info.ItemType);
  // The public movie database's id first, then the IMDb id.
  const auto ask = [&](auto&& byId) {
    // The first id that gives a result ends the loop, so the second is asked only when the first
    // is empty or unknown to the service.
    for (const auto& [id, source] : {std::pair{info.TmdbId, "tmdb_id"}, std::pair{info.ImdbId, "imdb_id"}}) {
      if (id.empty()) continue;
      auto [result, adult] = byId(id, source);
      if (result) {
        rec.result = std::move(result);
        rec.adult = adult;
        return;
      }
    }
  };
  if (info.ItemType == "TV" || info.ItemType == "Episode") {
    // Zero counts as a real number and only a negative one as missing: season 0 episode 3 is asked
    // for, season 1 episode -1 is not and goes on to the later steps.
    if (info.Season >= 0 && info.Episode >= 0) {
      ask([&](const std::string& id, const char* source) {
        return episode::ScrapEpisodeBySourceId(id, config.Lan, source, info.Season, info.Episode, config.Guid);
      });
    }
  } else if (info.ItemType == "Movie") {
    ask([&](const std::string& id, const char* source) {
      return movie::ScrapMovieBySourceId(id, config.Lan, source, config.Guid);
    });
  } else {
    log.Error("unknown nfo item type {}", info.ItemType);
  }
  // Set only on success, so that a failed NFO step leaves the default status for whichever step
  // answers later.
  if (rec.result) {
    rec.status = tagtype::RecognitionNfo;
  } else {
    log.Warn("cloud judge by nfo info failed");
  }
}

// The show-season hash of a file of the library, read from its path below
// the library folder: the folders above it (a share named "s1e2 backup",
// say) name no season of its files. Read on the whole path, such a folder
// would cut every file's prefix above the library, and any file whose name
// gives a number (a film's year) would pass for a sibling of any episode
// in it and take that show's identity.
video_util::TvHash LibraryTvHash(const std::string& path, const std::string& libraryFolder) {
  // A path outside the library folder has nothing to cut off and is read whole.
  if (libraryFolder.empty() || !path.starts_with(libraryFolder)) return video_util::GetTvHash(path);
  // For the library "/m/s1e2 backup" and the file "/m/s1e2 backup/Show/S01E03.mkv" only
  // "/Show/S01E03.mkv" is parsed.
  video_util::TvHash tv = video_util::GetTvHash(std::string_view(path).substr(libraryFolder.size()));
  // An empty hash must stay empty. Hashing the library folder alone would give all files without a
  // number one common hash.
  if (tv.hash.empty()) return tv;
  // The folder is put back because FindSibling looks up stored full paths by this prefix, and the
  // hash is taken again to match it.
  tv.prefix = libraryFolder + tv.prefix;
  tv.hash = util::Sha1Hex(tv.prefix);
  return tv;
}

// The season read from the path and the one stored in the catalogue can differ, so both are kept
// for BySibling to compare.
struct Sibling {
  storage::EpisodeScrapeLike item;
  std::int64_t parsedSeason = 0;  // the season its own path gives
  bool exact = false;             // same season and episode numbers as the file
};

// The recognised episode of the same show folder that the file is most
// likely a sibling of; none when there is none.
std::optional<Sibling> FindSibling(const model::MediaDBConfig& config, const video_util::TvHash& tv) {
  // Candidates are ranked while looping: an exact match returns at once, a row of the same parsed
  // season replaces the choice so far, and one of another season is taken only when there is no
  // choice yet. For a file S02E05 and rows S01E01, S02E01, S02E02 the choice moves through all
  // three and ends at S02E02.
  std::optional<Sibling> chosen;
  for (auto& row :
       storage::GetEpisodeOrVideoByPathStart(tv.prefix, config.Guid, {itemtype::Episode, itemtype::Video})) {
    if (row.Type != itemtype::Episode) continue;
    const auto theirs = LibraryTvHash(row.MediaPath, config.Path);
    // A path can start with the same text and still have a longer prefix of its own, so the hashes
    // must be equal too.
    if (theirs.hash != tv.hash) continue;
    // The catalogue's numbers are compared here, not those in the sibling's path, so an episode
    // stored under other numbers than its name gives matches by the stored ones.
    if (row.SeasonNumber == tv.season && row.EpisodeNumber == tv.episode) {
      return Sibling{std::move(row), theirs.season, true};
    }
    if (theirs.season == tv.season) {
      chosen = Sibling{std::move(row), theirs.season, false};
    } else if (row.ZelkId.starts_with('d')) {
      continue;
    } else if (!chosen) {
      chosen = Sibling{std::move(row), theirs.season, false};
    }
  }
  return chosen;
}

// Step: a sibling episode. Answers the merged media for an exact sibling;
// sets `stop` when the file must not be built at all.
std::optional<storage::ItemMedia> BySibling(const mlog::Context& ctx, const zlog::Entry& log,
                                            const model::MediaDBConfig& config, const video_util::TvHash& tv,
                                            const common::MediaFileMessage& msg, Recognition& rec, bool& stop) {
  const auto sibling = FindSibling(config, tv);
  if (!sibling) return std::nullopt;
  if (sibling->exact) {
    // Set before the merge, so Run ends here even when the merge gives nothing, and no second item
    // is built for an episode that exists.
    stop = true;
    return common::MergeItemByGuid(ctx, sibling->item.Guid, msg);
  }
  // When both paths give the same season, the catalogue's number for it is used: two paths without
  // a season (-1) and a sibling stored in season 1 ask for season 1. A file of season 2 beside a
  // sibling of season 1 asks for 2.
  const std::int64_t season = sibling->parsedSeason == tv.season ? sibling->item.SeasonNumber : tv.season;
  auto [result, adult] =
      episode::ScrapEpisodeBySourceId(sibling->item.ZelkId, config.Lan, "zelk_id", season, tv.episode, config.Guid);
  if (result && adult && !config.IncludeAdult) {
    log.Warn("tvshow perf don't start to build episode: the same tvHash {}, {}, but adult", tv.hash, msg.Path);
    // Stopping with no media makes Full build a plain video; without it the later steps would go
    // on to identify the file.
    stop = true;
    return std::nullopt;
  }
  if (result) {
    log.Info("tvshow perf: the same tvHash {}, {}, {}", tv.hash, msg.Path, ZelkIdOf(*result));
    rec.result = std::move(result);
    rec.adult = adult;
    rec.status = tagtype::RecognitionService;
    return std::nullopt;
  }
  // The service does not know the episode: an episode of the sibling's show
  // with the numbers the path gives. The season asked for stands in for a
  // path that names none, so no episode is made with season -1.
  clouditem::TvEpisode local;
  local.episode_number = tv.episode;
  local.season_number = season;
  local.zelk_id = sibling->item.ZelkId;
  clouditem::CleanData id;
  id.zelkId = sibling->item.ZelkId;
  // Only the show id and the two numbers are known, so adult and status keep their defaults.
  rec.result = cloud::ScrapResult{.ItemType = "Episode", .CleanData = std::move(id), .Episode = std::move(local)};
  return std::nullopt;
}

}  // namespace

std::optional<storage::ItemMedia> Run(const mlog::Context& callerCtx, const model::MediaDBConfig& config,
                                      const std::string& path, SeasonRescrape* seasons) {
  // A copy, because the file hash is added to it further down.
  mlog::Context ctx = callerCtx;
  const zlog::Entry log = mlog::GetLogger(ctx).WithField("module", "autoScraper");
  const auto [dir, fileName] = util::GetFileDirAndName(path);

  std::string largest = path;
  if (util::IsDir(path)) {
    auto found = util::GetDirMaxFilePathAndSize(path);
    if (!found) {
      log.WithField("error", found.error().Text()).Error("get file size failed");
      return std::nullopt;
    }
    // A folder is measured by its largest file, while path stays the folder in the message and in
    // the names parsed.
    largest = found->first;
  }
  const auto info = util::StatFile(largest, false);
  if (!info) {
    log.WithField("error", info.error().Text()).Error("get file info failed");
    return std::nullopt;
  }

  // Released in reverse order on every way out: the hash lock, then the
  // season lock.
  std::optional<keylock::Handle> seasonLock;
  std::optional<keylock::Handle> hashLock;
  const auto tv = LibraryTvHash(path, config.Path);
  // Held until Run returns, so the next episode of the season finds this one as its sibling
  // instead of building the show a second time. Files whose number is 0 or less take neither this
  // lock nor the sibling step.
  if (tv.episode > 0) seasonLock = keylock::LockNamed("scraper_" + config.Guid + "_tvSeasonHash_" + tv.hash);

  common::MediaFileMessage msg{.Path = path,
                               .FileInfo = *info,
                               .Size = info->size,
                               .MdbGuid = config.Guid,
                               .Lan = config.Lan,
                               .MediaDB = config};
  // An error and an empty answer both leave CloudStorage unset, which only closes the content hash
  // step; the scrape goes on.
  if (auto meta = cloudstorage::GetXattr(std::stop_token{}, path); !meta) {
    log.Debug("get xattr failed, err: {}", meta.error().Text());
  } else if (*meta) {
    msg.CloudStorage = **meta;
  }

  Recognition rec;
  ByNfo(log, config, dir, fileName, rec);

  if (!rec.result && tv.episode > 0) {
    bool stop = false;
    auto merged = BySibling(ctx, log, config, tv, msg, rec, stop);
    // Returned even when empty, since stop means that no later step may run.
    if (stop) return merged;
  }

  if (!rec.result && msg.CloudStorage && !msg.CloudStorage->ContentHash.empty()) {
    log.Info("try by contentHash");
    auto [result, adult] = cloud::ScrapByThirdHash(
        {.FileName = path, .Language = config.Lan, .ThirdPartyHash = msg.CloudStorage->ContentHash});
    log.Info("judge by contentHash res == nil: {}", !result);
    log.Debug("judge by contentHash res {}", result ? ZelkIdOf(*result) : std::string("null"));
    rec.result = std::move(result);
    rec.adult = adult;
  }

  // Hashing reads the file, so it comes last. A file recognised earlier reaches its builder with
  // an empty FileHash.
  if (!rec.result) {
    if (msg.FileHash.empty()) {
      log.Info("start to get file hash,filepath: {}", path);
      auto hashed = util::File::Default()->GetFileHashInLimit(path);
      if (!hashed || hashed->hash.empty()) {
        log.Warn("skip, get file hash failed, mayby file can't read");
        return std::nullopt;
      }
      msg.FileHash = hashed->hash;
      // Time and size are replaced by those that came with the hash, so that the three describe
      // the same content.
      msg.FileInfo = hashed->info;
      msg.Size = hashed->size;
      ctx = ctx.With("fileHash", msg.FileHash);
    }
    // Taken before the merge test: of two copies scraped at once, the second waits until the first
    // is stored and then merges into it. Testing first would let both find nothing and both build.
    hashLock = keylock::LockNamed("scraper_" + config.Guid + "_hash_" + msg.FileHash);
    if (auto merged = checker::hash::ShouldMergeV2(ctx, msg, dir, fileName)) return merged;
    log.Info("cloud judge by default logic query");
    clouditem::FileScrapReq req{.FileName = path,
                                .FileHash = msg.FileHash,
                                .Language = config.Lan,
                                .Nfo = clouditem::NfoReq{.Season = -1, .Episode = -1},
                                .IncludeAdult = config.IncludeAdult};
    if (msg.CloudStorage) req.ThirdPartyHash = msg.CloudStorage->ContentHash;
    auto [result, adult] = cloud::ScrapByFileHashAndPathV2(req);
    if (result) {
      rec.result = std::move(result);
      rec.adult = adult;
      rec.status = tagtype::RecognitionService;
    }
  }

  std::string type = "Video";
  if (rec.result) {
    // The answer already names a catalogue item, so the file joins it and nothing is built.
    if (!rec.result->ItemGuid.empty()) return common::MergeItemByGuid(ctx, rec.result->ItemGuid, msg);
    if (rec.adult && !config.IncludeAdult) {
      // The type stays "Video", which no branch below builds, so Run ends with none.
      log.Warn("clean adult result, and set to video: {}", ZelkIdOf(*rec.result));
    } else {
      type = rec.result->ItemType;
    }
  }

  if (type == "Movie") {
    if (!rec.result->Movie) {
      log.Error("to video cause: movie scrapResult is nil or scrapResult.Movie is nil {}", ZelkIdOf(*rec.result));
      return std::nullopt;
    }
    return movie::Build(ctx, rec.result->Movie, rec.result->CleanData, msg, rec.status);
  }
  if (type == "Episode") {
    if (!rec.result->Episode) {
      log.Error("to video cause: episode scrapResult is nil or scrapResult.Episode is nil {}", ZelkIdOf(*rec.result));
      return std::nullopt;
    }
    auto media = episode::Build(ctx, &*rec.result->Episode, rec.result->CleanData ? &*rec.result->CleanData : nullptr,
                                &msg, rec.status);
    // This must be the function autoRevertVideo applies to the stored paths; with LibraryTvHash on
    // one side only, the two hashes could differ and no video would match.
    const auto season = video_util::GetSeasonHash(path);
    const std::string zelkId = ZelkIdOf(*rec.result);
    if (seasons != nullptr && !season.hash.empty() && !zelkId.empty()) {
      seasons->AddDelayTask(config.Guid, season.hash, season.prefix, zelkId, rec.result->Episode->season_number);
    }
    return media;
  }
  return std::nullopt;
}

// ---- season rescrape ------------------------------------------------------------

SeasonRescrape::SeasonRescrape(Options options)
    : rescrape_(std::move(options.rescrape)),
      cache_({.defaultLifetime = options.lifetime,
              .sweepInterval = options.sweep,
              .clock = nullptr,
              .onEvicted =
                  [this](const std::string& key, DelayTask& task, expcache::EvictReason reason) {
                    // Only a lifetime that ran out means the season has gone quiet; an entry
                    // leaving for another reason must start no rescrape.
                    if (reason == expcache::EvictReason::Expired) autoRevertVideo(key, task);
                  },
              .name = "episodeBuilderDelayTask"}) {}

void SeasonRescrape::AddDelayTask(const std::string& mdbGuid, const std::string& seasonHash, const std::string& prefix,
                                  const std::string& zelkId, std::int64_t seasonNum) {
  // The same key overwrites the entry and renews its lifetime, so the last episode's show and
  // season count. With 5 s, episodes at 0 s and 4 s give one expiry at 9 s.
  cache_.Set(fmt::format("episodeBuilderDelayTask_{}_{}_{}", mdbGuid, seasonHash, prefix),
             DelayTask{.MdbGuid = mdbGuid,
                       .DirWithoutSeason = prefix,
                       .SeasonHash = seasonHash,
                       .ZelkId = zelkId,
                       .SeasonNum = seasonNum});
}

void SeasonRescrape::autoRevertVideo(const std::string& key, const DelayTask& task) {
  const std::string value = fmt::format("{{{} {} {} {} {}}}", task.MdbGuid, task.DirWithoutSeason, task.SeasonHash,
                                        task.ZelkId, task.SeasonNum);
  zlog::Info("episodeBuilder autoRevertVideo key:{}, value:{}", key, value);
  const auto videos = storage::GetEpisodeOrVideoByPathStart(task.DirWithoutSeason, task.MdbGuid, {itemtype::Video});
  if (videos.empty()) {
    zlog::Info("episodeBuilder autoRevertVideo no video found, key:{}, value:{}", key, value);
    return;
  }
  // The season test comes first on purpose: a video whose first file lies in another season is not
  // marked done, and its second file can still qualify.
  std::set<std::string> done;  // a video with two files is one item
  for (const auto& video : videos) {
    const auto season = video_util::GetSeasonHash(video.MediaPath);
    if (season.hash != task.SeasonHash || !done.insert(video.Guid).second) continue;
    model::ReScrapReq req{.ItemGuid = video.Guid,
                          .Source = "zelk_id",
                          .SourceId = task.ZelkId,
                          .Type = "Episode",
                          .SeasonNumber = task.SeasonNum,
                          .EpisodeNumber = season.episode,
                          .IsAuto = true};
    // A failure is logged and the loop goes on, so one refused video does not hold back the
    // others.
    const Status status = rescrape_ ? rescrape_(req) : Fail("rescrape tasks are not available");
    if (!status) zlog::Warn("episodeBuilder autoRevertVideo create task error: {}", status.error().Text());
  }
}

}  // namespace zelk::service::autoscrap
