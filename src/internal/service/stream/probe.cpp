/*
 * Probes the streams of one media file through the media service and stores them as stream rows,
 * with the quality list as a property. Do runs a whole request: it takes the item's lock, chooses
 * a direct link or the local path, tries the service through ScrapStream, and gets back rows built
 * by RowsFromAnswer. MergeWithStored then carries the identity of stored rows over to the new ones
 * before they are written, because tags, subtitle files and the thumbnail are handled only after a
 * successful store. The end of the namespace keeps the process-wide reference to the running
 * builder, which a Binding sets and clears.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "infra/clock/clock.h"
#include "infra/keylock/keylock.h"
#include "infra/textx/textx.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/common/item_lock.h"
#include "internal/pkg/mediasrv/playback.h"
#include "internal/pkg/zelklan/zelklan.h"
#include "internal/service/model/media_jobs.h"
#include "internal/service/setting/library_files.h"
#include "internal/service/stream/cloudlink.h"
#include "internal/service/stream/stream.h"
#include "internal/service/subtitle/local.h"
#include "internal/service/tag/tag.h"
#include "internal/service/video/thumb.h"
#include "internal/util/file.h"
#include "internal/util/text.h"

namespace zelk::stream {
namespace {

constexpr int kMaxRetryTime = 3;
constexpr auto kWebDavPause = std::chrono::milliseconds(50);

// Each row starts with a new guid; MergeWithStored replaces it when the same stream is already
// stored.
storage::MediaStream NewRow(const std::string& mediaGuid, const std::string& container, std::int64_t now) {
  storage::MediaStream row;
  row.Status = 1;
  row.Guid = util::GenerateGuid();
  row.MediaGuid = mediaGuid;
  row.ContainerFormat = container;
  row.CreateTime = now;
  row.UpdateTime = now;
  return row;
}

}  // namespace

// Judged by width alone, with limits that belong to the lower class: 1920 gives 1080p, 1280 gives
// 720p, and 640 gives Others. Any progressive value other than 1, zero included, counts as
// interlaced, so 1920 with 0 gives 1080i. The two largest classes carry no scan letter.
std::string ResolutionType(std::int64_t width, std::int64_t progressive) {
  if (width > 4096) return "8k";
  if (width > 2048) return "4k";
  const char scan = progressive == 1 ? 'p' : 'i';
  if (width > 1280) return fmt::format("1080{}", scan);
  if (width > 854) return fmt::format("720{}", scan);
  if (width > 640) return fmt::format("480{}", scan);
  return "Others";
}

// Depends on the codec name only, in any letter case: "EAC3" is looked up as eac3 and gives
// DolbyAtmos.
std::string AudioType(const std::string& codecName) {
  static const std::map<std::string, std::string> types = {
      {"aac", "Stereo"}, {"ac3", "DolbySurround"}, {"dts", "DTS"}, {"eac3", "DolbyAtmos"}, {"dtshd", "DTS-HD"}};
  auto it = types.find(textx::AsciiLower(codecName));
  return it == types.end() ? "Others" : it->second;
}

// The match is exact and case-sensitive, so "hdr10" gives Others.
std::string ColorRangeType(const std::string& dynamicRange) {
  for (const char* known : {"HDR10", "HLG", "SDR", "DolbyVision"})
    if (dynamicRange == known) return dynamicRange;
  return "Others";
}

// The key that tells whether a probed stream is one already stored. Video leaves out the codec
// name, so a video stream at index 0 is video_0 even after its codec changed, while audio at index
// 1 going from aac to ac3 changes from audio_1_aac to audio_1_ac3 and counts as a new stream.
std::string GenStreamKey(const storage::MediaStream& row) {
  if (row.CodecType == "video") return fmt::format("{}_{}", row.CodecType, row.Index);
  return fmt::format("{}_{}_{}", row.CodecType, row.Index, row.CodecName);
}

// Rows come out as video, audio, then subtitle, all with one time stamp. An answer without stream
// info gives an empty result, which Do treats as a failed try.
ScrapResult RowsFromAnswer(const std::string& mediaGuid, const mediasrv::ZelkStreamResult& answer) {
  ScrapResult out;
  if (!answer.StreamInfo) return out;
  const std::int64_t now = clock::NowMillis();
  for (const auto& v : answer.StreamInfo->Video) {
    if (v.CodecName == "png" || v.CodecName == "mjpeg" || v.CodecName == "jpeg") continue;  // cover art
    auto row = NewRow(mediaGuid, answer.ContainerFormat, now);
    row.CodecType = "video";
    row.ResolutionType = ResolutionType(v.Width, v.Progressive);
    row.ColorRangeType = ColorRangeType(v.DynamicRange);
    row.Title = v.Title;
    // The service's own index is kept, so skipped cover art leaves a gap instead of renumbering
    // the streams; GenStreamKey relies on it.
    row.Index = v.Index;
    row.CodecName = v.CodecName;
    row.Profile = v.Profile;
    row.Level = std::to_string(v.Level);
    row.Width = v.Width;
    row.Height = v.Height;
    row.DisplayAspectRatio = v.DisplayAspectRatio;
    row.Bps = v.BitRate;
    // The service reports a single frame rate, which fills both columns.
    row.RFrameRate = v.Framerate;
    row.AvgFrameRate = v.Framerate;
    row.Duration = v.Duration;
    row.PixFmt = v.PixelFormat;
    row.ColorRange = v.ColorRange;
    row.ColorSpace = v.ColorSpace;
    row.ColorTransfer = v.ColorTransfer;
    row.ColorPrimaries = v.ColorPrimaries;
    row.IsDefault = v.IsDefault;
    row.Progressive = v.Progressive;
    row.BitDepth = v.BitDepth;
    row.Refs = v.Refs;
    row.Rotation = v.Rotation;
    row.DvProfile = v.DvProfile;
    row.KeyFrameInterval = v.KeyFrameInterval;
    row.IsBluray = answer.IsBluray ? 1 : 0;
    out.Streams.push_back(std::move(row));
  }
  for (const auto& a : answer.StreamInfo->Audio) {
    auto row = NewRow(mediaGuid, answer.ContainerFormat, now);
    row.CodecType = "audio";
    row.AudioType = AudioType(a.CodecName);
    row.Index = a.Index;
    row.CodecName = a.CodecName;
    row.Profile = a.Profile;
    row.Title = a.Title;
    row.Language = zelklan::RFC1766ToISO6392(a.Language);
    row.SampleRate = std::to_string(a.SampleRate);
    row.BitsPerRawSample = std::to_string(a.BitsPerSample);
    row.Channels = a.Channels;
    row.ChannelLayout = a.ChannelLayout;
    row.Bps = a.Bitrate;
    row.Duration = a.Duration;
    row.Forced = a.Forced;
    row.IsDefault = a.IsDefault;
    out.Streams.push_back(std::move(row));
  }
  for (const auto& s : answer.StreamInfo->Subtitle) {
    auto row = NewRow(mediaGuid, answer.ContainerFormat, now);
    row.CodecType = "subtitle";
    row.Index = s.Index;
    row.CodecName = s.CodecName;
    row.Title = s.Title;
    row.Duration = s.Duration;
    row.Forced = s.Forced;
    row.IsDefault = s.IsDefault;
    row.Language = zelklan::RFC1766ToISO6392(s.Language);
    const std::string ext = subtitle::SubtitleCodecExt(s.CodecName);
    // For subtitles this column holds the format that is shown to players, such as srt; a codec
    // without a known extension keeps its codec name.
    row.PixFmt = ext.empty() ? s.CodecName : ext;
    out.Streams.push_back(std::move(row));
  }
  // An absent quality is stored as the JSON text null; only an empty text is
  // left out.
  if (!(answer.Quality.is_string() && answer.Quality.get<std::string>().empty())) {
    out.Properties.push_back(storage::MediaProperty{.MediaGuid = mediaGuid,
                                                    .Category = "Quality",
                                                    .Content = answer.Quality.dump(),
                                                    .UpdateTime = now,
                                                    .CreateTime = now});
  }
  return out;
}

// The file may be a direct link or a judged name rather than media.Path; the rows still belong to
// media.Guid. A failure comes back as empty Streams with ErrNo set, not as an error type. Key
// frame intervals are asked for only with a direct link.
ScrapResult ScrapStream(const storage::ItemMedia& media, const std::string& file,
                        const std::optional<mediasrv::DirectLinkInfo>& link) {
  const auto log = StreamLog().WithField("itemGuid", media.ItemGuid).WithField("filePath", media.Path);
  log.Debug("begin request stream : {}", file);
  const auto start = std::chrono::steady_clock::now();
  mediasrv::ZelkStreamReq req{.Req = "media.query",
                              .Reqid = util::GenerateGuid(),
                              .File = file,
                              .IsDirectLink = link.has_value(),
                              .DirectLinkInfo = link,
                              .DetectKeyFrameInterval = link.has_value()};
  mediasrv::StreamsAnswer answer = mediasrv::GetStreamsByPath(req);
  log.Debug("request stream waste time : {}ms , path : {}",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
            media.Path);
  if (!answer.result) return ScrapResult{.Streams = {}, .Properties = {}, .ErrNo = answer.errNo};
  return RowsFromAnswer(media.Guid, *answer.result);
}

// A stream found again keeps its stored guid, so whatever refers to it by guid still holds after a
// new probe. Stored rows without a probed counterpart are not in the result.
std::vector<storage::MediaStream> MergeWithStored(std::vector<storage::MediaStream> probed,
                                                  const std::vector<storage::MediaStream>& stored) {
  // Of two stored rows with one key the older (read later) wins.
  std::map<std::string, const storage::MediaStream*> byKey;
  // The map points into stored, which must not change while the merge runs.
  for (const auto& row : stored) byKey[GenStreamKey(row)] = &row;
  std::vector<storage::MediaStream> out;
  out.reserve(probed.size());
  for (auto& row : probed) {
    auto it = byKey.find(GenStreamKey(row));
    if (it != byKey.end()) {
      // A subtitle already extracted or fetched to a file stays as it is.
      if (row.CodecType == "subtitle" && it->second->Ext1 == kExtSubtitleFile) continue;
      row.Guid = it->second->Guid;
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Returns nullopt when the rows are stored, and also when the media row moved meanwhile and
// nothing was written. The caller's TryTime is changed as the tries go on.
Outcome Do(QueryTaskReq& req) {
  StreamLog().Debug("start to scrap stream: {}|{}|{}", req.ItemMedia.Guid, req.ItemMedia.Path, req.Priority);
  // The path as it was when the probe began; it is compared with the row's current path before
  // storing.
  const storage::ItemMedia media = req.ItemMedia;
  const auto log = StreamLog().WithField("itemGuid", media.ItemGuid).WithField("filePath", media.Path);

  // Stays in scope until Do returns, since its Item is needed for the tags and the poster at the
  // end.
  auto locked = common::GetItemAndLockByGuid(media.ItemGuid);
  if (!locked) {
    log.Warn("skip, cause :item not found: {}", media.ItemGuid);
    return zelkerror::NotFound;
  }
  // Type 2 is a disc folder; it is turned away before a link is asked for or a mount lock is
  // taken.
  if (media.CloudStorageType > 0 && media.Type == 2) {
    log.Debug("stream.do can not play blurry ray by mediasrv");
    return zelkerror::IsoFromCloudStorage;
  }

  std::string file = media.Path;
  std::optional<mediasrv::DirectLinkInfo> link;
  // Failing to get a link is no error: the probe goes on with the local path.
  if (media.CloudStorageType > 0) {
    auto direct = ProbeLink(media);
    if (direct) {
      log.Debug("got direct link for cloud storage (fallback): {}", direct->first);
      // file and link change together: while link is set, file is the link's address and not a
      // path, and the loop below relies on that.
      file = direct->first;
      link = std::move(direct->second);
    } else {
      log.Debug("failed to get direct link (fallback), will use local path: {}", direct.error().Text());
    }
  }

  // Probes on one WebDAV mount run one at a time, with a pause after each.
  const std::string mount = util::File::Default()->GetWebDavMountPoint(media.Path);
  // Empty for files on no WebDAV mount. The mount point is part of the lock's name, so probes on
  // different mounts do not wait for each other.
  std::optional<keylock::Handle> mountLock;
  if (!mount.empty()) {
    log.Info("stream.do: slow down, webdav mount point: {}", mount);
    mountLock.emplace(keylock::New("stream_builder_webdav_lock_" + mount));
    mountLock->Lock();
  }
  // Declared after mountLock and so destroyed before it: the pause is slept ahead of the lock's
  // own destruction, on every way out from here, errors included.
  struct Pause {
    bool on;
    ~Pause() {
      if (on) std::this_thread::sleep_for(kWebDavPause);
    }
  } pause{!mount.empty()};

  ScrapResult scrap;
  // TryTime takes the values 1 and 3, so there are at most two tries: the first with the direct
  // link if there is one, the second with the local path.
  for (req.TryTime = 1; req.TryTime <= kMaxRetryTime;) {
    if (req.TryTime > 1) {
      log.Debug("retry {}: fallback to file protocol, path: {}", req.TryTime, media.Path);
      file = media.Path;
      link.reset();
    }
    // A link is no path in a library, so only local names are judged.
    if (link) {
      scrap = ScrapStream(media, file, link);
    } else if (auto judged = setting::JudgeHandOverStanding(file, setting::HandOverGrant::NotAsked); judged.handed) {
      // The media service opens the name itself: judged at each hand-over.
      scrap = ScrapStream(media, *judged.handed, link);
    } else if (judged.standing == setting::PathStanding::MissingInside ||
               judged.standing == setting::PathStanding::DanglingOut) {
      // Missing, or a link leading nowhere now: a failed try, as the media
      // service's failure to read it would be, though nothing is handed
      // over.
      scrap = {};
    } else {
      // A file that leads out of its library is answered as one not there.
      return zelkerror::NotFound;
    }
    // Success means at least one row, whatever ErrNo says; an answer holding only cover art is a
    // failed try.
    if (!scrap.Streams.empty()) break;
    log.Error("get stream error: {}, erron {}", media.Guid, scrap.ErrNo);
    if (req.TryTime >= kMaxRetryTime) {
      // The mark on the stored video row keeps playback from probing an unchanged file again. If
      // marking fails, that is only logged and the file is still reported as broken.
      if (auto s = storage::UpdateVideoStreamByMediaGuid(media.Guid, {{"ext1", db::Value(kExtBroken)}}); !s)
        log.Error("mark broken file failed: {}", s.error().Text());
      log.Error("retry time over maxRetryTime: {}", kMaxRetryTime);
      return zelkerror::BrokenFile;
    }
    req.TryTime += 2;
  }

  // Counts only streams inside the probed file, and must run before scrap.Streams is moved away
  // below.
  const bool hasSubtitle =
      std::ranges::any_of(scrap.Streams, [](const storage::MediaStream& s) { return s.CodecType == "subtitle"; });
  if (req.AutoScrapSubtitle && !hasSubtitle) {
    log.Info("no subtitle stream, scrap remote subtitle");
    model::Subtitles()->CheckRemoteSubtitle(media.Guid, scrap.Streams, 1, req.Lan);
  }

  // The row moved to another file while this one was probed (the scan's
  // pairing probes it again where it stands): what was read is not its
  // content.
  if (const auto now = storage::GetItemMediaByGuid(media.Guid); now && now->Path != media.Path) {
    log.Info("media {} moved to {} while it was probed: its streams are left as they are", media.Guid, now->Path);
    return std::nullopt;
  }
  // The stored rows are read after the probe, not before, so a subtitle written to a file in the
  // meantime is seen and kept.
  std::vector<storage::MediaStream> rows =
      MergeWithStored(std::move(scrap.Streams), storage::GetMediaStreamsByMediaGuid(media.Guid));
  if (auto s = storage::RebuildStreamAndProperties(media.Guid, rows, std::move(scrap.Properties)); !s) {
    // The probe is only done when its rows are stored.
    log.Error("store streams failed: {}", s.error().Text());
    return zelkerror::InternalError;
  }

  // Copied by value because the task may run after Do has returned and locked is gone.
  const std::string itemGuid = locked->Item.Guid;
  workerpool::WorkerPool().Submit([itemGuid] { tag::RebuildStreamTag(itemGuid); });

  const std::filesystem::path path(media.Path);
  // Subtitle files beside the media are looked for only off WebDAV mounts.
  if (mount.empty()) subtitle::Refresh(media.Guid, path.parent_path().string(), path.filename().string());

  // Only an item without a poster gets a thumbnail, taken halfway through the video: a duration of
  // 7200 gives 3600. With no video row or a duration of 0 the position is 1, and with several
  // video rows the last one decides.
  if (locked->Item.Posters.empty()) {
    std::int64_t duration = 0;
    for (const auto& row : rows)
      if (row.CodecType == "video") duration = row.Duration;
    video::AsyncGenerateVideoThumb(locked->Item, media.Path, std::max<std::int64_t>(duration / 2, 1));
  }
  return std::nullopt;
}

namespace {
// Set and cleared by a Binding, never an owner.
syncx::Bound<Builder> liveProbes;
}  // namespace

// The pointer is borrowed: it is good only while the Binding and its builder live.
Builder* Bound() {
  return liveProbes.Get();
}

// The caller keeps the returned Binding for as long as the builder should be found through Bound,
// and the builder must outlive it.
Binding Bind(Builder& builder) {
  return Binding(liveProbes, builder);
}

}  // namespace zelk::stream
