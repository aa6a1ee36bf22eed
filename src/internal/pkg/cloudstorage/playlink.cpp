/*
 * Turns a drive's answer into the qualities, subtitles and audio tracks of a stream response. The
 * ReadJson overloads map the raw play-link JSON onto local records. UnifiedStreamWithCloudStorage
 * first writes the storage information and the file link, then decodes the play links and passes
 * them to the Add function for the storage type. Those functions append to the lists in the
 * response, so the file link stands ahead of the transcodes.
 */
#include "internal/pkg/cloudstorage/playlink.h"

#include <fmt/format.h>
#include <algorithm>
#include <map>
#include <string_view>

#include "infra/jsonx/jsonx.h"
#include "infra/zlog/zlog.h"

namespace zelk::cloudstorage {
namespace {

// ---- the drive's play links as the service sends them ----------------------

struct QuarkVideoInfo {
  std::string Resolution;
  // Just the value 1 lets an entry through in AddQuark; the default 0 means an entry without this
  // member is dropped.
  std::int64_t Accessable = 0;
  std::string Format;
  // Used for ordering alone; it is not passed on to the player.
  std::int64_t Width = 0;
  std::string Url;
};
void ReadJson(jsonx::Reader& r, QuarkVideoInfo& v) {
  r.Field("resolution", v.Resolution).Field("accessable", v.Accessable).Field("format", v.Format);
  r.Field("width", v.Width).Field("url", v.Url);
}

struct QuarkPlayControl {
  std::vector<QuarkVideoInfo> VideoInfo;
};
void ReadJson(jsonx::Reader& r, QuarkPlayControl& q) {
  r.Field("video_info", q.VideoInfo);
}

struct LiveTranscodingTask {
  std::string TemplateId;
  // AddAli offers a task only when this is "finished".
  std::string Status;
  std::string Url;
};
void ReadJson(jsonx::Reader& r, LiveTranscodingTask& t) {
  r.Field("template_id", t.TemplateId).Field("status", t.Status).Field("url", t.Url);
}

struct SubtitleTranscodingTask {
  std::string Language;
  std::string Status;
  std::string Url;
};
void ReadJson(jsonx::Reader& r, SubtitleTranscodingTask& t) {
  r.Field("language", t.Language).Field("status", t.Status).Field("url", t.Url);
}

struct VideoPreviewPlayInfo {
  std::vector<LiveTranscodingTask> LiveTranscodingTaskList;
  std::vector<SubtitleTranscodingTask> LiveTranscodingSubtitleTaskList;
};
void ReadJson(jsonx::Reader& r, VideoPreviewPlayInfo& p) {
  r.Field("live_transcoding_task_list", p.LiveTranscodingTaskList);
  r.Field("live_transcoding_subtitle_task_list", p.LiveTranscodingSubtitleTaskList);
}

struct VideoPreviewResponse {
  VideoPreviewPlayInfo PlayInfo;
};
void ReadJson(jsonx::Reader& r, VideoPreviewResponse& v) {
  r.Field("video_preview_play_info", v.PlayInfo);
}

struct Open115Track {
  std::string Title;
  // A flag sent as text: "1" marks the chosen track, and other values count as not chosen.
  std::string IsSelected;
};
void ReadJson(jsonx::Reader& r, Open115Track& t) {
  r.Field("title", t.Title).Field("is_selected", t.IsSelected);
}

struct Open115VideoUrl {
  std::string Url;
  std::int64_t Width = 0;
  std::string Title;
};
void ReadJson(jsonx::Reader& r, Open115VideoUrl& u) {
  r.Field("url", u.Url).Field("width", u.Width).Field("title", u.Title);
}

struct Open115VideoPlayResp {
  std::vector<Open115Track> MultitrackList;
  std::vector<Open115VideoUrl> VideoUrl;
};
void ReadJson(jsonx::Reader& r, Open115VideoPlayResp& p) {
  r.Field("multitrack_list", p.MultitrackList).Field("video_url", p.VideoUrl);
}

struct Open115SubtitleItem {
  std::string Title;
  std::string Url;
  std::string Type;
  std::string FileId;
};
void ReadJson(jsonx::Reader& r, Open115SubtitleItem& s) {
  r.Field("title", s.Title).Field("url", s.Url).Field("type", s.Type).Field("file_id", s.FileId);
}

struct Open115Subtitle {
  std::vector<Open115SubtitleItem> List;
};
void ReadJson(jsonx::Reader& r, Open115Subtitle& s) {
  r.Field("list", s.List);
}

struct PlayLinkError {
  std::int64_t Code = 0;
  std::string Message;
};
void ReadJson(jsonx::Reader& r, PlayLinkError& e) {
  r.Field("Code", e.Code).Field("Message", e.Message);
}

// An empty optional makes its provider add nothing, not even the default audio track. The
// subtitles need no optional, since an empty list has the same effect as none.
struct PlayLink {
  std::optional<QuarkPlayControl> Quark;
  std::optional<VideoPreviewResponse> Ali;
  std::optional<Open115VideoPlayResp> Open115;
  Open115Subtitle Open115Subtitles;
  std::optional<PlayLinkError> ErrorInfo;
};
// Member names match whatever their letter case, so "ALI_PLAYLINK" fills Ali too.
void ReadJson(jsonx::Reader& r, PlayLink& p) {
  r.Field("quark_playlink", p.Quark).Field("ali_playLink", p.Ali).Field("open115_playlink", p.Open115);
  r.Field("open115_subtitle", p.Open115Subtitles).Field("error_info", p.ErrorInfo);
}

// ---- conversion -----------------------------------------------------------

vo::StorageInfoItem ToApi(const StorageInfoItem& s) {
  // Designated initializers must follow the declaration order of vo::StorageInfoItem. A member
  // added there but not here compiles and keeps its default value.
  return {.DavUsername = s.DavUsername,
          .Valid = s.Valid,
          .Disabled = s.Disabled,
          .CloudStorageType = s.CloudStorageType,
          .CloudNickName = s.CloudNickName,
          .Fssize = s.Fssize,
          .Frsize = s.Frsize,
          .Fusize = s.Fusize,
          .IsVip = s.IsVip,
          .BaiduUK = s.BaiduUK,
          .BaiduVipPayLink = s.BaiduVipPayLink,
          .BaiduVipWapPayLink = s.BaiduVipWapPayLink,
          .QuarkVipType = s.QuarkVipType,
          .QuarkPcPayLink = s.QuarkPcPayLink,
          .QuarkWapPayLink = s.QuarkWapPayLink};
}

// expiredAt is a lifetime in seconds, such as 900, and not a point in time. Bitrate and
// Progressive are fixed because the play-link records carry neither.
vo::Quality LinkQuality(std::string resolution, std::string url, bool isM3u8, std::int64_t expiredAt) {
  return {.Bitrate = 0,
          .Resolution = std::move(resolution),
          .Progressive = false,
          .Url = std::move(url),
          .IsM3u8 = isM3u8,
          .ExpiredAt = expiredAt};
}

// Stands in when the drive lists no audio tracks; IsFake tells it apart from a track the drive
// reported.
vo::AudioStream DefaultAudioStream() {
  return {.Title = "默认音频", .IsDefault = 1, .IsFake = true};
}

// Maps "high" to "高清" and returns a name it does not know unchanged, so "8k" stays "8k". The
// lookup is case-sensitive.
std::string QuarkResolutionName(const std::string& name) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"2k", "2K"}, {"4k", "4K"}, {"low", "流畅"}, {"normal", "标清"}, {"high", "高清"}, {"super", "超清"}};
  auto it = kNames.find(name);
  return it == kNames.end() ? name : it->second;
}

// Folds ASCII capitals of the input only, so kM3u8 has to stay in lower case. "M3U8" matches;
// "mp4" and an empty format do not.
bool IsM3u8Format(std::string_view format) {
  constexpr std::string_view kM3u8 = "m3u8";
  return std::ranges::equal(
      format, kM3u8, [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b; });
}

// Widths 1280, 1920, 720 come out as 1920, 1280, 720. The sort is stable, so entries of equal
// width keep the order the drive gave them.
template <typename T>
void SortWidestFirst(std::vector<T>& entries) {
  std::ranges::stable_sort(entries, std::greater<>{}, &T::Width);
}

void AddAli(vo::StreamResp& resp, const VideoPreviewResponse& ali) {
  const auto& tasks = ali.PlayInfo.LiveTranscodingTaskList;
  // Read back to front: finished tasks LD, HD are offered as HD, LD. There is no width in these
  // records to sort by.
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
    if (it->Status == "finished" && !it->Url.empty())
      resp.DirectLinkQualities.push_back(LinkQuality(it->TemplateId, it->Url, true, kAliTranscodeExpiry));
  }
  const auto& subtitles = ali.PlayInfo.LiveTranscodingSubtitleTaskList;
  // The reference stays valid through the loop, which appends to SubtitleStreams and leaves
  // FileStream alone.
  const std::string& mediaGuid = resp.FileStream.Guid;
  for (std::size_t i = 0; i < subtitles.size(); ++i) {
    const auto& s = subtitles[i];
    // Skipping does not renumber: i counts places in the drive's list. If entry 0 is still
    // running, entry 1 of media "m1" keeps Index 1 and Guid "m1_1", and both stay the same once
    // entry 0 finishes.
    if (s.Status != "finished" || s.Url.empty()) continue;
    vo::SubtitleStream sub;
    sub.MediaGuid = mediaGuid;
    sub.Guid = fmt::format("{}_{}", mediaGuid, i);
    sub.Title = s.Language;
    sub.Language = s.Language;
    sub.Index = static_cast<std::int64_t>(i);
    sub.IsExternal = 1;
    // Fixed, because the task record names no format.
    sub.Format = "vtt";
    sub.Url = s.Url;
    resp.SubtitleStreams.push_back(std::move(sub));
  }
  // Added even when no transcode or subtitle passed the checks above.
  resp.DirectLinkAudioStreams.push_back(DefaultAudioStream());
}

// Takes the play links by value, since it reorders the list and moves strings out of it.
void AddOpen115(vo::StreamResp& resp, Open115VideoPlayResp play, const Open115Subtitle& subtitles) {
  SortWidestFirst(play.VideoUrl);
  for (auto& u : play.VideoUrl) {
    // The drive's own "original" is a compatibility transcode, not the file.
    std::string title = u.Title == "原画" ? "原画兼容" : std::move(u.Title);
    resp.DirectLinkQualities.push_back(LinkQuality(std::move(title), std::move(u.Url), true, kDriveTranscodeExpiry));
  }
  // Unlike in AddAli, no entry is filtered out: one with an empty url is still listed, and its
  // Index is its place in the list.
  for (std::size_t i = 0; i < subtitles.List.size(); ++i) {
    const auto& item = subtitles.List[i];
    vo::SubtitleStream sub;
    sub.MediaGuid = resp.FileStream.Guid;
    sub.Guid = item.FileId;
    sub.Title = item.Title;
    // The record has no language member, so the title serves for both.
    sub.Language = item.Title;
    sub.Format = item.Type;
    sub.Url = item.Url;
    sub.Index = static_cast<std::int64_t>(i);
    sub.IsExternal = 1;
    resp.SubtitleStreams.push_back(std::move(sub));
  }
  if (play.MultitrackList.empty()) {
    resp.DirectLinkAudioStreams.push_back(DefaultAudioStream());
    return;
  }
  for (std::size_t i = 0; i < play.MultitrackList.size(); ++i) {
    const auto& track = play.MultitrackList[i];
    resp.DirectLinkAudioStreams.push_back(
        {.Title = track.Title, .IsDefault = track.IsSelected == "1" ? 1 : 0, .Index = static_cast<std::int64_t>(i)});
  }
}

void AddQuark(vo::StreamResp& resp, QuarkPlayControl quark) {
  SortWidestFirst(quark.VideoInfo);
  for (auto& v : quark.VideoInfo) {
    // Skipping leaves the order of the others intact: of widths 2560 (not accessible), 1920 and
    // 720, the last two are offered in that order.
    if (v.Accessable != 1) continue;
    resp.DirectLinkQualities.push_back(LinkQuality(QuarkResolutionName(v.Resolution), std::move(v.Url),
                                                   IsM3u8Format(v.Format), kDriveTranscodeExpiry));
  }
  resp.DirectLinkAudioStreams.push_back(DefaultAudioStream());
}

}  // namespace

void UnifiedStreamWithCloudStorage(vo::StreamResp& resp, const DirectLinkResp& link) {
  if (link.StorageInfo) resp.CloudStorageInfo = ToApi(*link.StorageInfo);
  if (link.FileLinkInfo) {
    resp.Header = link.FileLinkInfo->Header;
    resp.DirectLinkQualities.push_back(LinkQuality("原画", link.FileLinkInfo->Url, false, kFileLinkExpiry));
  }
  // A JSON null counts as no play links. The storage information and file link written above
  // remain.
  if (!link.PlayLink || link.PlayLink->is_null()) return;

  // Decoded here rather than when fetched: the answer is cached raw and
  // shared, and only stream answers need these records.
  PlayLink play;
  // A failed decode returns before anything from the play links reaches resp, so a partly filled
  // record is never used.
  if (auto s = jsonx::Decode(*link.PlayLink, play); !s) {
    zlog::Entry()
        .WithField("func", "UnifiedStreamWithCloudStorage")
        .Warn("undecodable play links skipped: {}", s.error().Text());
    return;
  }
  // Handled ahead of the storage check, so that the error is reported even without a storage type.
  // It does not end the function: play links sent along with an error are still added.
  if (play.ErrorInfo) {
    model::Result err;
    err.Msg = play.ErrorInfo->Message;
    err.Code = play.ErrorInfo->Code;
    resp.DirectLinkErrorInfo = std::move(err);
  }
  // Without the storage type there is no telling which provider's member applies.
  if (!link.StorageInfo) return;

  // Selects by storage type and not by which member is filled: a Quark drive whose answer holds
  // only Ali links gets none of them.
  switch (link.StorageInfo->CloudStorageType) {
    case kAliDrive:
      if (play.Ali) AddAli(resp, *play.Ali);
      break;
    case kOpen115Drive:
      // Moving is allowed because play is a local decoded copy; the shared JSON in link is not
      // touched.
      if (play.Open115) AddOpen115(resp, std::move(*play.Open115), play.Open115Subtitles);
      break;
    case kQuarkDrive:
      if (play.Quark) AddQuark(resp, std::move(*play.Quark));
      break;
    // Other drive types keep just the file link, plus any error set above.
    default:
      break;
  }
}

}  // namespace zelk::cloudstorage
