#include "internal/service/stream/play.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "infra/jsonx/jsonx.h"
#include "infra/keylock/keylock.h"
#include "infra/zlog/zlog.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/zelkcache/keyed.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/setting/library_files.h"
#include "internal/service/subtitle/local.h"
#include "internal/storage/stream_record.h"
#include "internal/util/dirs.h"
#include "internal/util/file.h"
#include "internal/util/filehash.h"

namespace zelk::vo {

void ReadJson(jsonx::Reader& r, Quality& q) {
  r.Field("bitrate", q.Bitrate);
  r.Field("resolution", q.Resolution);
  r.Field("progressive", q.Progressive);
  r.Field("url", q.Url);
  r.Field("is_m3u8", q.IsM3u8);
  r.Field("expired_at", q.ExpiredAt);
}

}  // namespace zelk::vo

namespace zelk::stream {
namespace {

zlog::Entry Log() {
  return zlog::Entry().WithField("module", "streamBuilder");
}

const zelkcache::KeyFamily kQualityKeys{"get_quality_list_", zelkcache::KeyedBy::Media};
const zelkcache::KeyFamily kPreparedMediaKeys{"ItemMedia-", zelkcache::KeyedBy::Media};

std::string QualityKey(const std::string& mediaGuid) {
  return kQualityKeys.Key(mediaGuid);
}

// The stored list, or why there is none. "null" (an answer without
// qualities) decodes as an empty list.
Expected<std::vector<vo::Quality>> DecodeQualities(const std::string& text) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return Fail("quality list is not JSON");
  std::vector<vo::Quality> out;
  if (auto s = jsonx::Decode(json, out); !s) return Fail(s.error());
  return out;
}

nlohmann::ordered_json QualitiesJson(const std::vector<vo::Quality>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& q : list) out.push_back(q);
  return out;
}

}  // namespace

Expected<FileFacts> ExamineFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(std::error_code(errno, std::generic_category()).message());
  FileFacts facts;
  facts.IsDir = S_ISDIR(st.st_mode);
  facts.ModMillis = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  facts.Size = st.st_size;
  if (facts.IsDir) {
    // A disc folder is as large as its main video.
    if (auto largest = util::GetDirMaxFilePathAndSize(path)) facts.Size = largest->second;
  }
  return facts;
}

std::string PreparedMediaKey(const std::string& mediaGuid) {
  return kPreparedMediaKeys.Key(mediaGuid);
}

namespace {

// What a look probed of a file whose size or time differ from its row's: the
// size and time it probed at. Kept in the process cache, apart from the row
// (whose size and time the scan compares with) and not among the caches of
// the media file that the scan's checks forget: what was probed stays true
// of the file until the file changes again or the scan pairs the row with
// another file (ProbePairedAgain).
const std::string kLookedProbePrefix = "look_probed_";

struct LookedProbe {
  std::int64_t ModMillis = 0;
  std::int64_t Size = 0;
};

// A library file that leads out of its library, or lies in no folder of it,
// judged before the file is looked at or the grant asked, so that it gets one
// answer whatever its target.
bool LeadsOutOfItsLibrary(const storage::ItemMedia& media) {
  if (media.CloudStorageType != 0) return false;
  const setting::PathStanding standing = setting::JudgeMediaFile(media.Path, media.Guid);
  return standing == setting::PathStanding::LeadsOut || standing == setting::PathStanding::DanglingOut;
}

}  // namespace

bool StreamsProbedAsItIs(const storage::ItemMedia& row, const FileFacts& facts) {
  if (auto looked = zelkcache::Get<LookedProbe>(kLookedProbePrefix + row.Guid))
    return looked->ModMillis == facts.ModMillis && looked->Size == facts.Size;
  return row.ModTime == facts.ModMillis && row.Size == facts.Size;
}

void NoteLookedProbe(const storage::ItemMedia& row, const FileFacts& facts) {
  const std::string key = kLookedProbePrefix + row.Guid;
  if (row.ModTime == facts.ModMillis && row.Size == facts.Size) {
    zelkcache::Delete(key);
    return;
  }
  zelkcache::Set(key, LookedProbe{.ModMillis = facts.ModMillis, .Size = facts.Size}, zelkcache::kNoExpiry);
}

void ProbePairedAgain(const std::string& mediaGuid) {
  zelkcache::Delete(kLookedProbePrefix + mediaGuid);
  zelkcache::Delete(PreparedMediaKey(mediaGuid));
  const std::optional<storage::ItemMedia> row = storage::GetItemMediaByGuid(mediaGuid);
  // A row set aside under a name no file has is probed where it lands.
  if (!row || row->CloudStorageType != 0 || util::PathNotExist(row->Path)) return;
  Builder* builder = Bound();
  if (builder == nullptr) {
    Log().Warn("media {} paired with {} is not probed again: no stream builder", mediaGuid, row->Path);
    return;
  }
  if (auto s = builder->SubmitTask(QueryTaskReq{.ItemMedia = *row, .Priority = kScanPriority}); !s)
    Log().Error("probe media {} again at {} failed: {}", mediaGuid, row->Path, s.error().Text());
}

PreparedMedia GetMediaWithCacheForPlay(const std::string& mediaGuid, Builder* builder, std::chrono::milliseconds wait) {
  const auto log = Log().WithField("func", "GetMediaWithCacheForPlay").WithField("guid", mediaGuid);
  keylock::Handle held = keylock::LockNamed("GetItemMediaWithCacheForPlay" + mediaGuid);
  const std::string key = PreparedMediaKey(mediaGuid);
  std::optional<storage::ItemMedia> media = zelkcache::Get<storage::ItemMedia>(key);
  const bool cached = media.has_value();
  if (!cached) {
    media = storage::GetItemMediaByGuid(mediaGuid);
    log.Debug("get item media by guid {} : {}", mediaGuid, media ? media->Path : std::string("<none>"));
    if (!media) return {std::nullopt, zelkerror::NotFound};
  }
  if (LeadsOutOfItsLibrary(*media)) {
    // As the probe answers it: a file not there.
    log.Warn("{} leads out of its library: not prepared for play", media->Path);
    zelkcache::Delete(key);
    return {std::nullopt, zelkerror::NotFound};
  }
  if (cached) return {std::move(media), std::nullopt};

  const Expected<FileFacts> facts = ExamineFile(media->Path);
  if (!facts) {
    log.Error("get item media with cache. file info error : {}", facts.error().Text());
    return {std::move(media), zelkerror::NotFound};
  }
  if (auto s = file::CheckPathReadWithCache(media->Path); !s)
    return {std::move(media), zelkerror::FromError(s.error())};

  if (facts->IsDir && media->Type != 2) {
    log.Info("media is dir, update media type to BluRay");
    media->Type = 2;
    if (auto s = storage::UpdateItemMedia(mediaGuid, {{"type", db::Value(std::int64_t{2})}}); !s)
      log.Error("update media type error: {}", s.error().Text());
  }

  // The row keeps the size and time the scan judged: the scan's own test of
  // a changed file, and its pairing of files that traded content, compare
  // with them.
  const bool changed = !StreamsProbedAsItIs(*media, *facts);
  const std::optional<storage::MediaStream> video = storage::GetVideoStreamByMediaGuid(mediaGuid);
  const bool needsProbe = !video || video->Ext1 == kExtPlaceholder;
  if (changed) log.Info("media file changed, update media info: {}", mediaGuid);
  if (changed || needsProbe) {
    if (builder == nullptr) builder = Bound();
    Outcome probed = builder != nullptr
                         ? builder->SubmitAndWait(QueryTaskReq{.ItemMedia = *media, .Priority = kPlayPriority}, wait)
                         : Outcome(zelkerror::InternalError);
    if (probed) {
      log.Error("get media stream error: {}", probed->Msg);
      return {std::move(media), std::move(probed)};
    }
    if (changed) NoteLookedProbe(*media, *facts);
  } else {
    log.Debug("file not changed, skip refresh stream: {}", media->Path);
  }
  zelkcache::Set(key, *media, kPreparedMediaLifetime);
  return {std::move(media), std::nullopt};
}

void RefreshStreamCheck(bool force, const storage::ItemMedia& media, Builder* builder) {
  // WebDAV reads are remote and slow: their files are checked only when asked.
  if (!force && !util::File::Default()->GetWebDavMountPoint(media.Path).empty()) return;
  (void)GetMediaWithCacheForPlay(media.Guid, builder);
  if (force) {
    const std::filesystem::path path(media.Path);
    subtitle::Refresh(media.Guid, path.parent_path().string(), path.filename().string());
  }
}

std::pair<std::vector<vo::Quality>, Outcome> GetMediaQuality(const std::string& mediaGuid) {
  const std::string key = QualityKey(mediaGuid);
  if (auto text = zelkcache::Get<std::string>(key)) {
    if (auto cached = DecodeQualities(*text)) return {std::move(*cached), std::nullopt};
  }
  auto property = storage::GetMediaPropertyByMediaGuid(mediaGuid, "Quality");
  if (!property) return {{}, zelkerror::BrokenFile};
  auto list = DecodeQualities(property->Content);
  if (!list) {
    Log().Error("unmarshal media property error : {}", list.error().Text());
    return {{}, zelkerror::InternalError};
  }
  if (list->empty()) return {{}, zelkerror::BrokenFile};
  zelkcache::Set(key, QualitiesJson(*list).dump(), kQualityListLifetime);
  return {std::move(*list), std::nullopt};
}

std::vector<vo::SubtitleStream> SubtitleStreamsOf(std::vector<storage::MediaStream> rows) {
  std::ranges::stable_sort(rows, [](const storage::MediaStream& a, const storage::MediaStream& b) {
    if (a.IsDefault != b.IsDefault) return a.IsDefault > b.IsDefault;
    if (a.IsExternal != b.IsExternal) return a.IsExternal < b.IsExternal;
    if (a.Language != b.Language) return a.Language < b.Language;
    return a.CreateTime < b.CreateTime;
  });
  std::map<std::string, int> seen;
  std::vector<vo::SubtitleStream> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    storage::MediaStream& row = rows[i];
    // Players list tracks by title: alike tracks get numbers to tell them apart.
    const int n = seen[row.MediaGuid + '\x1f' + row.Title + '\x1f' + row.Language + '\x1f' + row.PixFmt]++;
    if (n > 0) row.Title += " " + std::to_string(n);
    storage::MediaStreamToSubtitleStream(row, out[i]);
  }
  return out;
}

std::vector<vo::SubtitleStream> GetSubtitleStreams(const std::string& mediaGuid) {
  return SubtitleStreamsOf(storage::GetMediaStreamByMediaGuidAndType(mediaGuid, "subtitle"));
}

vo::AudioStream MediaStreamToAudioStream(const storage::MediaStream& a) {
  return vo::AudioStream{.MediaGuid = a.MediaGuid,
                         .Title = a.Title,
                         .Guid = a.Guid,
                         .AudioType = a.AudioType,
                         .CodecName = a.CodecName,
                         .CodecType = a.CodecType,
                         .Language = a.Language,
                         .Channels = a.Channels,
                         .Profile = a.Profile,
                         .SampleRate = std::atoll(a.SampleRate.c_str()),
                         .IsDefault = a.IsDefault,
                         .ChannelLayout = a.ChannelLayout,
                         .Duration = a.Duration,
                         .Index = a.Index,
                         .BitsPerRawSample = std::atoll(a.BitsPerRawSample.c_str()),
                         .Bps = a.Bps,
                         .CreateTime = a.CreateTime,
                         .UpdateTime = a.UpdateTime,
                         .IsFake = false};
}

Outcome BuildStreamResponse(vo::StreamResp& resp, const std::string& mediaGuid) {
  auto [qualities, qualityErr] = GetMediaQuality(mediaGuid);
  if (qualityErr) Log().Warn("buildStreamResponse: could not get media quality for {}: {}", mediaGuid, qualityErr->Msg);
  resp.Qualities = std::move(qualities);

  const std::vector<storage::MediaStream> videos = storage::GetMediaStreamByMediaGuidAndType(mediaGuid, "video");
  if (videos.empty()) return zelkerror::BrokenFile;
  resp.VideoStream = storage::MediaStreamToVideoStream(videos.front());

  resp.AudioStreams.clear();
  for (const auto& a : storage::GetMediaStreamByMediaGuidAndType(mediaGuid, "audio")) {
    resp.AudioStreams.push_back(MediaStreamToAudioStream(a));
  }
  resp.SubtitleStreams = GetSubtitleStreams(mediaGuid);
  return std::nullopt;
}

}  // namespace zelk::stream
