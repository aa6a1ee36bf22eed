/*
 * Takes one path from the skip checks to a stored media row and its follow-up, and offers a
 * separate query by hash and name that writes nothing. Full keeps its clean-up in two local
 * objects whose destructors run on every return, in reverse order: first the replaced item is
 * settled, still under the mount's lock, then come the pause, the unlock and the closing log line.
 * The locals those objects refer to must therefore be declared before them. Failures end in the
 * log and an empty answer, never in an error for the caller.
 */
#include <fmt/chrono.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <utility>

#include "infra/clock/clock.h"
#include "infra/keylock/keylock.h"
#include "infra/zlog/zlog.h"
#include "internal/pkg/clouditem/clouditem.h"
#include "internal/service/checker/checker.h"
#include "internal/service/file_view/file_view.h"
#include "internal/service/scan_7_scrape.h"
#include "internal/service/stream/stream.h"
#include "internal/service/subtitle/local.h"
#include "internal/service/video/video.h"
#include "internal/util/file.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::service {
namespace {

// How long a WebDAV mount stays locked after its scrape, so that the drive
// gets a breather between files.
constexpr std::chrono::milliseconds kWebDavPause{150};

// `e` with the process's own where it has none.
ScrapeEnv WithProcessEnv(ScrapeEnv e) {
  // Each member is filled on its own, so a caller can replace one and keep the process's own for
  // the rest. The builders are looked up when called, not here, so they may be bound later.
  if (!e.submitProbe) e.submitProbe = [](const stream::QueryTaskReq& req) { SubmitProbe(nullptr, req); };
  if (!e.webDavMountPoint) {
    e.webDavMountPoint = [](const std::string& path) { return util::File::Default()->GetWebDavMountPoint(path); };
  }
  if (!e.refreshSubtitles) {
    e.refreshSubtitles = [](const std::string& mediaGuid, const std::string& dir, const std::string& name) {
      subtitle::Refresh(mediaGuid, dir, name);
    };
  }
  if (!e.buildVideo) {
    e.buildVideo = [](const mlog::Context& ctx, const model::MediaDBConfig& config, const std::string& path,
                      const std::string& formerItem) {
      video::Builder* videos = video::Bound();
      if (videos == nullptr) {
        mlog::GetLogger(ctx).Error("no plain-video builder, {} not built", path);
        // The lambda declares no return type, so this return must have the same type as the one
        // below; a bare nullopt would not compile.
        return std::optional<storage::ItemMedia>();
      }
      return videos->BuildByPath(ctx, config, path, formerItem);
    };
  }
  return e;
}

// Local time in whole seconds, with the offset from UTC at the end.
std::string StartTimeText(clock::TimePoint start) {
  const std::time_t t = std::chrono::system_clock::to_time_t(start);
  return fmt::format("{:%Y-%m-%d %H:%M:%S %z}", fmt::localtime(t));
}

}  // namespace

void SubmitProbe(stream::Builder* probes, const stream::QueryTaskReq& req) {
  if (probes == nullptr) probes = stream::Bound();
  // Still null after the fallback means that no builder is bound. The media row stays stored and
  // only the probe is lost.
  if (probes == nullptr) {
    zlog::Error("no stream builder, {} not probed", req.ItemMedia.Path);
    return;
  }
  if (auto r = probes->SubmitTask(req); !r)
    zlog::Error("submit probe of {} error : {}", req.ItemMedia.Path, r.error().Text());
}

namespace enter {

std::optional<std::string> Full(const std::string& path, bool specify, const model::MediaDBConfig& config,
                                const FullDeps& deps) {
  const auto start = clock::Now();
  // One id per run, put on the log entry and the context alike, so the lines of files scraped at
  // once can be told apart.
  const std::string requestID = util::GenerateGuid();
  const zlog::Entry log = zlog::Entry().WithField("requestID", requestID);
  mlog::Context ctx = mlog::WithLogger(
      mlog::Context().With("requestID", requestID).With("mdbGuid", config.Guid).With("filePath", path), log);
  log.WithField("mdbGuid", config.Guid)
      .WithField("filePath", path)
      .WithField("specify", specify ? "true" : "false")
      .Info("scraper full run start");

  // Declared before End, whose destructor reads it. It stays empty until a mount is found, so
  // skipped and local files end without the pause.
  std::optional<keylock::Handle> webDav;
  // Every way out: the mount's breather, then the closing line.
  struct End {
    std::optional<keylock::Handle>& webDav;
    const zlog::Entry& log;
    clock::TimePoint start;
    ~End() {
      if (webDav) {
        // The sleep comes before the unlock; the other way round, the next file of the mount would
        // start at once.
        std::this_thread::sleep_for(kWebDavPause);
        webDav->UnLock();
      }
      log.WithField("startRunTime", StartTimeText(start)).Info("scraper full run end");
    }
  } end{webDav, log, start};

  std::optional<checker::beforeScrap::Replaced> replaced;
  // Runs before Settle exists and before the mount's lock, so a skipped file settles nothing and
  // waits for no other scrape.
  if (checker::beforeScrap::NeedSkip(deps.removers, ctx, config, path, &replaced)) {
    log.Warn(" -- skip -- ");
    return std::nullopt;
  }
  // A replaced file's old item is settled once the new content is stored,
  // however the scrape ends.
  std::string newItemGuid;
  // Both guids stay empty until a row is stored, and Settle takes them by reference to see the
  // final values. After a failed scrape it passes on empty ones.
  std::string newMediaGuid;
  struct Settle {
    const checker::Removers& removers;
    const mlog::Context& ctx;
    const std::optional<checker::beforeScrap::Replaced>& replaced;
    const std::string& newItemGuid;
    const std::string& newMediaGuid;
    ~Settle() {
      // Does nothing unless the skip checks found replaced content at this path.
      if (replaced) checker::beforeScrap::SettleReplaced(removers, ctx, *replaced, newItemGuid, newMediaGuid);
    }
  } settle{deps.removers, ctx, replaced, newItemGuid, newMediaGuid};
  const ScrapeEnv e = WithProcessEnv(deps.env);
  const std::string mount = e.webDavMountPoint(path);
  if (!mount.empty()) {
    log.Info("scrap full: slow down, webdav mount point: {}", mount);
    // The name holds the mount, so files of one mount go one at a time while other mounts and
    // local files are not held up.
    webDav = keylock::LockNamed("webdav_scrap_file_" + mount);
  }
  file_view::GenFileViewItemBetween(config.Guid, util::GetFileDirAndName(path).first);

  // A plain video replaced by content that is again a plain video stays the
  // same item (the builder checks that the former item is one), unless the
  // replaced row followed its own content to another path since: then these
  // bytes are new.
  const bool pairedAway = replaced && storage::GetItemMediaByGuid(replaced->MediaGuid).has_value();
  const std::string formerItem = replaced && !pairedAway ? replaced->ItemGuid : std::string();
  std::optional<storage::ItemMedia> media;
  if (specify) {
    log.Info("build video by specify");
    media = e.buildVideo(ctx, config, path, formerItem);
  } else {
    log.Info("auto scrap");
    media = autoscrap::Run(ctx, config, path, deps.seasons);
  }
  // Run gives none both for a file nobody knows and for a step that failed; either way the file
  // still gets a row.
  if (!media) {
    log.Warn("scraper failed and build Video ");
    media = e.buildVideo(ctx, config, path, formerItem);
    if (!media) {
      log.Warn("scraper failed and build Video failed");
      return std::nullopt;
    }
  }
  // Must come before the returns below, because Settle reads both guids as the function is left.
  newItemGuid = media->ItemGuid;
  newMediaGuid = media->Guid;
  if (!mount.empty()) {
    // Probing a drive file reads it remotely: it waits until a stream is
    // asked for.
    const auto [dir, name] = util::GetFileDirAndName(media->Path.empty() ? path : media->Path);
    e.refreshSubtitles(media->Guid, dir, name);
    return media->Guid;
  }
  // A refused probe is not reported back, so the guid is answered for a stored row whether or not
  // its streams get probed.
  e.submitProbe(stream::QueryTaskReq{.ItemMedia = *media,
                                     .AutoScrapSubtitle = config.AutoScrapSubtitle > 0,
                                     .Lan = config.Lan,
                                     .Priority = stream::kScanPriority});
  // Not newMediaGuid: returned by name it would be moved from before the
  // settling above reads it.
  return media->Guid;
}

}  // namespace enter

std::optional<cloud::ScrapResult> ScrapByFileHashAndPath(const std::string& fileHash, const std::string& dir,
                                                         const std::string& fileName, const std::string& lan,
                                                         const clouditem::NfoReq& nfo, bool includeAdult) {
  // The two parts are joined with a slash: "/x/dir" and "a.mkv" are sent as "/x/dir/a.mkv".
  auto data = clouditem::RequestItem({.FileName = fmt::format("{}/{}", dir, fileName),
                                      .FileHash = fileHash,
                                      .Language = lan,
                                      .Nfo = nfo,
                                      .IncludeAdult = includeAdult});
  // A failed request and an unknown file both answer none; only the log tells them apart.
  if (!data) {
    zlog::Error("scrap by file hash {} {} error : {}", fileHash, fileName, data.error().Text());
    return std::nullopt;
  }
  // The answer is moved into Identify, so data must not be read after this line.
  auto [result, adult] = cloud::Identify(std::move(*data));
  // The setting was already sent with the request; testing it again here keeps an adult answer out
  // even if the service returns one.
  if (result && adult && !includeAdult) {
    zlog::Info("ScrapByFileHashAndPath: {} skip by adult {} {}", fileHash, dir, fileName);
    return std::nullopt;
  }
  if (result) {
    zlog::Info("path scrap suc: scrap by file hash and path {} {} result success, ZelkId {}", dir, fileName,
               result->CleanData ? result->CleanData->zelkId : std::string());
  } else {
    zlog::Warn("path scrap failed: scrap by file hash and path {} {} result failed", dir, fileName);
    zlog::Warn("result {}", "null");
  }
  return result;
}

}  // namespace zelk::service
