// Play links and the other play-time calls of the media service: end of a
// playback, raw media queries, playable qualities, skip settings and the
// command pass-through.
#include <chrono>
#include <optional>

#include "infra/zlog/zlog.h"
#include "internal/handler/middleware.h"
#include "internal/handler/play.h"
#include "internal/handler/request.h"
#include "internal/manager/manager.h"
#include "internal/pkg/cloudstorage/directlink_cache.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/mediasrv/handlers.h"
#include "internal/pkg/mediasrv/playback.h"
#include "internal/service/play.h"
#include "internal/service/setting/library_files.h"
#include "internal/service/stream/cloudlink.h"
#include "internal/service/stream/play.h"
#include "internal/storage/media_file.h"
#include "internal/storage/stream.h"
#include "internal/storage/user_right.h"
#include "internal/util/text.h"

namespace zelk::handler {
namespace {

// The media service cannot make the requested resolution on this GPU.
constexpr std::int64_t kErrnoGpuResolution = 68157457;
// How long a drive link stays stored under its play link, counted from the moment PlayItem
// receives that play link.
constexpr auto kPlayLinkCacheLifetime = std::chrono::hours(2);
// Compared with a media's Type in PlayItem, which refuses discs that lie on a drive.
constexpr std::int64_t kMediaTypeDisc = 2;

// Failures are sent with HTTP status 200 as well, so a client has to read the code in the body to
// tell them from successes.
void AnswerResult(httpserver::Context& c, const model::Result& r) {
  c.JSON(200, r.ToJson());
}

// Returns an empty guid when the request has no user. The handlers do not stop on that; the rights
// check that follows receives the empty guid.
std::string CallerGuid(const httpserver::Context& c) {
  const UserInfo* user = CurrentUser(c);
  return user ? user->Guid : std::string();
}

// Stream indexes of the media-service request and the answer's fallbacks.
void FillStreamIndexes(const model::ItemPlayReq& req, mediasrv::GetPlayLinkReq& link, model::PlayResult& out) {
  // An empty guid and a guid without a stream end alike: index -1 and key frame interval 0.
  const auto video = req.VideoGuid.empty() ? std::nullopt : storage::GetMediaStreamByGuid(req.VideoGuid);
  link.VideoIndex = video ? video->Index : -1;
  link.KeyFrameInterval = video ? static_cast<int>(video->KeyFrameInterval) : 0;
  out.VideoIndex = link.VideoIndex;

  if (!req.AudioGuid.empty()) {
    auto audio = storage::GetMediaStreamByGuid(req.AudioGuid);
    link.AudioIndex = audio ? audio->Index : -1;
    // These fallbacks reach the client only in the answer for an unsupported resolution; on
    // success PlayItem replaces the audio and subtitle indexes with the ones the media service
    // selected.
    out.AudioIndex = link.AudioIndex;
  } else {
    // With no audio named, the service is sent -2 for a request without stream and -1 otherwise,
    // while the answer holds 0 or -1.
    link.AudioIndex = req.WithoutStream ? -2 : -1;
    out.AudioIndex = req.WithoutStream ? 0 : -1;
  }

  if (!req.SubtitleGuid.empty()) {
    auto subtitle = storage::GetMediaStreamByGuid(req.SubtitleGuid);
    // The media service burns in embedded subtitles only; a file is fetched by the player.
    link.SubtitleIndex = !subtitle || subtitle->IsExternal != 0 ? -1 : subtitle->Index;
    // For a subtitle file the service gets -1, yet the answer marks it external with index 0, so
    // the player still learns that it exists.
    out.IsSubtitleExternal = subtitle ? subtitle->IsExternal : 0;
    // The 0 says only that the subtitle was found; it is not the index of the stream.
    out.SubtitleIndex = subtitle ? 0 : -1;
  } else {
    link.SubtitleIndex = req.WithoutStream ? -2 : -1;
    out.SubtitleIndex = req.WithoutStream ? 0 : -1;
  }
}

// The media file of a media guid, when the caller may access its library.
Expected<storage::ItemMedia> CallersMedia(const std::string& userGuid, const std::string& mediaGuid,
                                          const zelkerror::ZelkError& missing) {
  // An empty guid and an unknown one both give the error passed as missing, which lets each caller
  // choose its answer. A media that exists but is closed to the user gives PermissionError
  // instead.
  if (mediaGuid.empty()) return Fail(missing);
  auto media = storage::GetItemMediaByGuid(mediaGuid);
  if (!media) return Fail(missing);
  if (!storage::UserMayAccessMedia(userGuid, mediaGuid)) return Fail(zelkerror::PermissionError);
  return *media;
}

}  // namespace

// Checks the caller's right to the media first, then the path, then looks for a drive link, and
// only then asks the media service. Each failed check answers and returns, so nothing reaches the
// service before all of them have passed.
void PlayItem(httpserver::Context& c) {
  auto decoded = BindJSON(c, &model::DecodeItemPlayReq);
  if (!decoded) return AnswerResult(c, PlayError(zelkerror::InvalidParams));
  model::ItemPlayReq& req = *decoded;
  // Replaces whatever user the body named with the signed-in one; the rights check and the drive
  // link below both rely on this guid.
  req.UserGuid = CallerGuid(c);
  const std::string reqId = req.ReqId.empty() ? util::GenerateGuid() : req.ReqId;
  auto log = zlog::Entry().WithField("reqid", reqId).WithField("method", "PlayItem");

  auto media = CallersMedia(req.UserGuid, req.MediaGuid, zelkerror::NotFound);
  if (!media) return AnswerResult(c, PlayError(zelkerror::FromError(media.error())));

  model::PlayResult out{.AudioGuid = req.AudioGuid,
                        .MediaGuid = req.MediaGuid,
                        .SubtitleGuid = req.SubtitleGuid,
                        .VideoGuid = req.VideoGuid};
  // A library file is judged before the grant is asked, so that one leading
  // out of its library is refused alike whether or not its target exists.
  std::optional<std::string> handed;
  if (media->CloudStorageType == 0) {
    auto judged = setting::JudgeHandOver(media->Path, setting::HandOverGrant::Asked);
    if (!judged) return AnswerResult(c, PlayError(zelkerror::FromError(judged.error())));
    handed = std::move(*judged);
  } else if (auto s = file::CheckPathReadWithCache(media->Path); !s) {
    return AnswerResult(c, PlayError(zelkerror::FromError(s.error())));
  }
  // Comes before any link is requested, so a disc on a drive is refused even when a direct link
  // could be had.
  if (media->CloudStorageType > 0 && media->Type == kMediaTypeDisc) {
    return AnswerResult(c, PlayError(zelkerror::IsoFromCloudStorage));
  }

  // A positive StartTimestamp wins over Ts. With StartTimestamp 0 and Ts 75 playback starts at 75.
  mediasrv::GetPlayLinkReq link{.File = media->Path,
                                .StartTimestamp = req.StartTimestamp > 0 ? req.StartTimestamp : req.Ts,
                                .VideoEncoder = req.VideoEncoder,
                                .AudioEncoder = req.AudioEncoder,
                                .Channels = req.Channels,
                                .ForcedSDR = req.ForcedSdr == 1};
  // A request without stream leaves Quality unset instead of sending a resolution and bitrate.
  if (!req.WithoutStream) link.Quality = mediasrv::PlayQuality{.Resolution = req.Resolution, .Bitrate = req.Bitrate};

  // A drive file is read by the media service straight from the drive when a link can be had.
  std::optional<cloudstorage::FileLink> direct;
  // An error here does not end the request. It leaves direct empty, and the file is then read by
  // its name.
  if (auto [resp, err] = stream::CheckConfigAndGetDirectLink(stream::LinkCaller{.UserGuid = req.UserGuid}, *media,
                                                             std::nullopt, reqId, true);
      !err && resp && resp->FileLinkInfo) {
    // Copied out because resp ends with this if statement, while the link is needed again after
    // the media service has answered.
    direct = resp->FileLinkInfo;
    link.IsDirectLink = true;
    link.File = direct->Url;
    // The header lines are kept in the request because the same lines are stored with the link
    // after success. A part size of 0 or less falls back to the default.
    link.DirectLinkInfo =
        mediasrv::DirectLinkInfo{.Header = stream::HeaderLines(direct->Header),
                                 .FileSize = media->Size,
                                 .RangeSize = direct->PartSize > 0 ? direct->PartSize : stream::kDefaultPartSizeMiB};
  }
  // A library file arrives here with handed already filled by the earlier judgement, so only a
  // drive file is judged inside.
  if (!direct) {
    // A drive file without a link is read by its name like a library file.
    if (!handed) {
      auto judged = setting::JudgeHandOver(media->Path, setting::HandOverGrant::NotAsked);
      if (!judged) return AnswerResult(c, PlayError(zelkerror::FromError(judged.error())));
      handed = std::move(*judged);
    }
    link.File = std::move(*handed);
  }
  FillStreamIndexes(req, link, out);
  // Remembers the interval known from the database, so that the one in the reply can be compared
  // with it afterwards.
  const int storedKeyFrames = link.KeyFrameInterval;

  const auto started = std::chrono::steady_clock::now();
  mediasrv::GetPlayLinkResult reply = mediasrv::GetPlayLinkV2(c, link);
  log.Info("get {} play link waste time {}ms", req.MediaGuid,
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

  // Both conditions are needed: a "succ" without a link falls through to the failure answers
  // below.
  if (reply.Result == "succ" && !reply.PlayLink.empty()) {
    // The client gets the link with "/v" in front, so "/abc" becomes "/v/abc". The link cache
    // below is keyed by the service's own form without it.
    out.PlayLink = "/v" + reply.PlayLink;
    out.HlsTime = reply.HlsTime;
    out.NonFatalErrno = reply.NonfatalErrno;
    out.SubtitleIndex = reply.SelectedSubtitleIndex;
    out.AudioIndex = reply.SelectedAudioIndex;
    // DirectLinkInfo may be read without a check because it is set in the same block as direct.
    // Without a link manager the play link is still answered, just not remembered.
    if (auto* links = cloudstorage::GetDirectLinkManager(); direct && links != nullptr) {
      links->Set(reply.PlayLink, direct->Url, link.DirectLinkInfo->Header, media->Path, kPlayLinkCacheLifetime);
    }
    if (req.WithoutStream) out.QualityIndex = 0;
    // Writes only when the video stream is known and the interval differs: stored 0 and reply 48
    // update the row, 48 and 48 do not. The result is dropped on purpose, since a failed write
    // must not spoil a play link that works.
    if (link.VideoIndex >= 0 && reply.KeyFrameInterval != storedKeyFrames) {
      (void)storage::UpdateVideoStreamByMediaGuid(
          media->Guid, {{"key_frame_interval", db::Value(static_cast<std::int64_t>(reply.KeyFrameInterval))}});
    }
    return AnswerResult(c, model::Success(out.ToJson()));
  }
  if (reply.Errno == kErrnoGpuResolution) {
    out.VideoEncoder = reply.VideoEncoder;
    out.NotSupportedResolution = reply.NotSupportedResolution;
    out.SupportedHighestResolution = reply.SupportedHighestResolution;
    log.Error("get play link error with gpu not support target resolution {}", reply.Errmsg);
    // This error carries data, unlike the other failures: the encoder and the highest supported
    // resolution let the client ask again with a lower one.
    model::Result r = model::NewZelkError(reply.Errno, reply.Errmsg);
    r.Data = out.ToJson();
    return AnswerResult(c, r);
  }
  log.Error("get play link error errno {} errmsg {}", reply.Errno, reply.Errmsg);
  // No answer at all, or a "success" without a link, is a failure too.
  if (reply.Errno == 0) return AnswerResult(c, PlayError(zelkerror::InternalError));
  // Errno is not 0 here, so the service's own code and text are passed on unchanged.
  AnswerResult(c, model::NewZelkError(reply.Errno, reply.Errmsg));
}

// Unlike PlayItem it takes the user from req.UserGuid, so the caller must have filled that in
// before. An unknown media is reported as InvalidParams, ahead of the rights check.
model::Result PlayQuit(const model::ItemPlayReq& req) {
  if (req.MediaGuid.empty()) return PlayError(zelkerror::InvalidParams);
  auto media = manager::media::GetByMediaGuid(req.MediaGuid);
  if (!media) return PlayError(zelkerror::InvalidParams);
  if (!storage::UserMayAccessMedia(req.UserGuid, req.MediaGuid)) return PlayError(zelkerror::PermissionError);
  // The media's Type goes along with the play link, which is why the media is loaded before the
  // playback can be ended. A failure keeps the service's text but gets the internal error code.
  if (auto s = mediasrv::Quit(MediaServicePlayLink(req.PlayLink), media->Type); !s) {
    return model::NewZelkError(zelkerror::InternalError.Code, s.error().Text());
  }
  return model::Success(true);
}

// An empty or unknown media guid is InvalidParams here, where PlayItem answers NotFound through
// the same helper.
model::Result QueryMedia(const model::ItemPlayReq& req) {
  auto media = CallersMedia(req.UserGuid, req.MediaGuid, zelkerror::InvalidParams);
  if (!media) return PlayError(zelkerror::FromError(media.error()));
  auto handed = setting::JudgeHandOver(media->Path, setting::HandOverGrant::NotAsked);
  if (!handed) return PlayError(zelkerror::FromError(handed.error()));
  std::optional<nlohmann::json> answer = mediasrv::QueryMedia(*handed);
  // No answer from the media service still counts as success, with null as data, so clients must
  // expect null.
  return model::Success(answer ? model::Json(*answer) : model::Json(nullptr));
}

model::Result GetMediaQuality(const model::ItemPlayReq& req) {
  if (req.MediaGuid.empty()) return PlayError(zelkerror::InvalidParams);
  if (!storage::UserMayAccessMedia(req.UserGuid, req.MediaGuid)) return PlayError(zelkerror::PermissionError);
  // Only the error matters; the loaded media is dropped. The names end with this if, which is why
  // err can be declared again for the qualities.
  if (auto [media, err] = stream::GetMediaWithCacheForPlay(req.MediaGuid); err) return PlayError(*err);
  auto [qualities, err] = stream::GetMediaQuality(req.MediaGuid);
  if (err) {
    zlog::Error("get media quality error: {}", err->Msg);
    return PlayError(*err);
  }
  // Starts as an array so that a media without qualities is answered as [] and not as null.
  model::Json list = model::Json::array();
  for (const auto& q : qualities) list.push_back(q);
  return model::Success(std::move(list));
}

void SetConfigByItem(httpserver::Context& c) {
  auto config = BindJSON(c, &model::DecodePlayConfig);
  if (!config) return AnswerResult(c, PlayError(zelkerror::InvalidParams));
  if (auto s = service::play::SetConfigByItem(CallerGuid(c), *config); !s) {
    // An item the caller cannot see is answered as one that does not exist.
    const auto e = zelkerror::FromError(s.error());
    // NotFound is the only error passed on as it is; a storage failure, for example, becomes
    // InternalError and its detail is not sent.
    return AnswerResult(c, PlayError(e.Code == zelkerror::NotFound.Code ? e : zelkerror::InternalError));
  }
  AnswerResult(c, model::Success());
}

namespace {

// The pass-through's checks: the caller's rights and the libraries the caller
// may access.
mediasrv::ProxyAccess CallersProxyAccess() {
  // The callbacks capture nothing and take the request as an argument, so each check reads the
  // user of the request it is given.
  return mediasrv::ProxyAccess{
      .isAdmin = [](const httpserver::Context& c) { return CurrentUser(c) && CurrentUser(c)->IsAdmin == 1; },
      .mediaPath = [](const httpserver::Context& c, const std::string& mediaGuid) -> std::optional<std::string> {
        // A missing media and one closed to the caller both become nullopt, so the pass-through
        // cannot tell them apart.
        auto media = CallersMedia(CallerGuid(c), mediaGuid, zelkerror::NotFound);
        if (!media) return std::nullopt;
        return media->Path;
      },
      .mayAccessFile =
          [](const httpserver::Context& c, const std::string& path) {
            const std::string user = CallerGuid(c);
            // Several media can share one path, and access to one of them is enough. A path that
            // belongs to no media gives an empty list and is refused.
            for (const auto& media : storage::GetMediaListByPath(path)) {
              if (storage::UserMayAccessMedia(user, media.Guid)) return true;
            }
            return false;
          },
      .handOver = [](const std::string& path) { return setting::JudgeHandOver(path, setting::HandOverGrant::Asked); },
  };
}

}  // namespace

// Adds only the access checks; the answer is written through the context by the pass-through
// itself.
void ProxyToMediaSrv(httpserver::Context& c) {
  mediasrv::Proxy(c, CallersProxyAccess());
}

}  // namespace zelk::handler
