// The scrape of one file (or Blu-ray folder) of one library: the skip checks,
// the automatic recognition, the fall-back to a plain video and the probe
// request that follows (Full); the recognition itself (Run); and the season
// rescrape that turns the plain videos left in a season into episodes once
// one episode of it is recognised.
//
// Recognition tries, in order: the ids of an NFO file, a sibling episode of
// the same show folder, the cloud drive's content hash, an item with the same
// file hash (merged into), and the metadata service. Every catalogue write is
// one builder's or merge's transaction, so a failure leaves no half-built
// rows; a file nothing identifies becomes a plain video.
//
// Named locks, in the order taken: "webdav_scrap_file_" + mount folder (Full,
// WebDAV paths only, held 150 ms past the work), "scraper_" + library +
// "_tvSeasonHash_" + show hash (Run, paths with an episode number), "scraper_"
// + library + "_hash_" + file hash (Run, before the merge test and the
// service query). The caller holds the per-path lock.
//
// Thread-safe: any number of files are scraped at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "infra/errors/errors.h"
#include "infra/expcache/expiring_cache.h"
#include "infra/mlog/mlog.h"
#include "internal/pkg/clouditem/records.h"
#include "internal/service/checker/checker.h"
#include "internal/service/cloud/cloud.h"
#include "internal/service/model/item_scrap.h"
#include "internal/service/model/rescrap.h"
#include "internal/storage/media_file.h"

namespace zelk::stream {
struct QueryTaskReq;
class Builder;
}  // namespace zelk::stream

namespace zelk::service {

// What the scrape reaches beyond the catalogue and the metadata service.
// Empty members are the process's own (the stream prober, the subtitle
// finder, the plain-video builder, the cloud-drive mount table).
struct ScrapeEnv {
  // The WebDAV mount holding a path, or "".
  std::function<std::string(const std::string& path)> webDavMountPoint;
  std::function<void(const stream::QueryTaskReq&)> submitProbe;
  std::function<void(const std::string& mediaGuid, const std::string& dir, const std::string& name)> refreshSubtitles;
  // The plain-video builder (video::Builder::BuildByPath): `formerItem` is
  // the item whose content the file replaced at its path, "" none.
  std::function<std::optional<storage::ItemMedia>(const mlog::Context&, const model::MediaDBConfig&,
                                                  const std::string& path, const std::string& formerItem)>
      buildVideo;
};

// Queues the probe of `req` on `probes` (null: stream::Bound()); a failure
// or a missing builder is logged.
void SubmitProbe(stream::Builder* probes, const stream::QueryTaskReq& req);

namespace autoscrap {
class SeasonRescrape;
}

namespace enter {

// What the scrape of one file hands work to.
struct FullDeps {
  // Takes the episodes recognised (null: none).
  autoscrap::SeasonRescrape* seasons = nullptr;
  // How the skip checks delete stale rows; without them a path with stale
  // rows is skipped.
  checker::Removers removers{};
  ScrapeEnv env{};
};

// Scrapes `path` into the library of `config`: nothing when the skip checks
// say so; a plain video when `specify` is set or nothing identifies it; then
// a probe of its streams (priority 20), or on a WebDAV mount a re-read of its
// subtitle files. An episode recognised is handed to `deps.seasons`.
// Failures are logged. Answers the guid of the media row stored new, none
// when nothing was stored.
std::optional<std::string> Full(const std::string& path, bool specify, const model::MediaDBConfig& config,
                                const FullDeps& deps);

}  // namespace enter

namespace autoscrap {

// The automatic recognition of `path`: the media row of the movie or episode
// built, or of the item the file was merged into; none when nothing
// identified it (the caller then builds a plain video) or a step failed. An
// episode recognised is handed to `seasons` (null: none), which turns the
// plain videos left in its season into episodes.
std::optional<storage::ItemMedia> Run(const mlog::Context& ctx, const model::MediaDBConfig& config,
                                      const std::string& path, SeasonRescrape* seasons);

// One pending season rescrape.
struct DelayTask {
  std::string MdbGuid{};
  std::string DirWithoutSeason{};  // the path prefix before the episode number
  std::string SeasonHash{};
  std::string ZelkId{};  // the show of the recognised episode
  std::int64_t SeasonNum = 0;
};

// Creates a rescrape task for the request and waits for its end; its error
// when the task was refused or failed.
using RescrapeFn = std::function<Status(const model::ReScrapReq&)>;

// The season rescrape debouncer: an entry per library, season hash and
// prefix, re-armed by every episode of that season recognised within its
// lifetime (5 s), handled at the first sweep (every 10 s) after it expired,
// on the sweeper's thread: every plain video of the season still left gets a
// rescrape as an episode, one after the other. Pending entries are dropped
// when the object is destroyed.
class SeasonRescrape {
 public:
  struct Options {
    std::chrono::milliseconds lifetime = std::chrono::seconds(5);
    std::chrono::milliseconds sweep = std::chrono::seconds(10);
    RescrapeFn rescrape;  // empty: refused, the videos stay plain videos
  };
  explicit SeasonRescrape(Options options);
  SeasonRescrape(const SeasonRescrape&) = delete;
  SeasonRescrape& operator=(const SeasonRescrape&) = delete;

  void AddDelayTask(const std::string& mdbGuid, const std::string& seasonHash, const std::string& prefix,
                    const std::string& zelkId, std::int64_t seasonNum);

 private:
  void autoRevertVideo(const std::string& key, const DelayTask& task);

  const RescrapeFn rescrape_;
  expcache::ExpiringCache<DelayTask> cache_;  // last: its sweeper calls autoRevertVideo
};

}  // namespace autoscrap

// Asks the metadata service what the file is, by file hash and "dir/name".
// A movie with a zelk id, else an episode with a season of 0 or more; none
// on a failed request, when nothing was identified, or for an adult answer
// when `includeAdult` is false.
std::optional<cloud::ScrapResult> ScrapByFileHashAndPath(const std::string& fileHash, const std::string& dir,
                                                         const std::string& fileName, const std::string& lan,
                                                         const clouditem::NfoReq& nfo, bool includeAdult);

}  // namespace zelk::service
