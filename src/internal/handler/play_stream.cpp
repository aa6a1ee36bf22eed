// The stream list of an item and the on-demand stream answer of one media
// file.
#include <chrono>
#include <future>

#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/handler/middleware.h"
#include "internal/handler/play.h"
#include "internal/handler/request.h"
#include "internal/model/req/stream.h"
#include "internal/model/vo/stream.h"
#include "internal/service/play.h"
#include "internal/service/stream/play.h"
#include "internal/storage/media_file.h"
#include "internal/storage/stream.h"
#include "internal/storage/stream_record.h"
#include "internal/storage/user_right.h"
#include "internal/util/text.h"

namespace zelk::handler {

// Builds the answers about the streams of an item and of a single media file. The list refreshes
// the item's media files in parallel on the worker pool, waits for them, and then reads the video,
// subtitle and audio rows of those files into one JSON object. The HTTP handlers around it check
// or decode the request and wrap the outcome in a result, sent with status 200 even for a refusal,
// so clients must look at the code in the body.
nlohmann::ordered_json GetStreamList(const std::string& itemGuid, bool beforePlay) {
  const std::vector<storage::ItemMedia> medias = storage::GetMediaListByItem(itemGuid);
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  std::vector<std::future<void>> refreshes;
  std::vector<std::string> guids;
  for (const auto& media : medias) {
    // Files that changed are probed again first, so the lists below are current.
    auto job = std::make_shared<std::packaged_task<void()>>(
        [beforePlay, media] { stream::RefreshStreamCheck(beforePlay, media); });
    refreshes.push_back(job->get_future());
    // When the pool does not take the job it runs right here. Otherwise its future would never
    // become ready and the wait below would not end.
    if (!workerpool::WorkerPool().Submit([job] { (*job)(); })) (*job)();
    files.push_back(storage::ItemMediaToFileStream(media));
    guids.push_back(media.Guid);
  }
  // Uses wait and not get, so an exception from one refresh stays in its future and the list is
  // still answered.
  for (auto& r : refreshes) r.wait();

  nlohmann::ordered_json videos = nlohmann::ordered_json::array();
  nlohmann::ordered_json audios = nlohmann::ordered_json::array();
  nlohmann::ordered_json subtitles = nlohmann::ordered_json::array();
  if (!guids.empty()) {
    storage::SqlLimitReq newest{.OrderText = "create_time DESC"};
    for (const auto& v : storage::GetMediaStreamByMediaGuids(guids, {"video"}, &newest)) {
      videos.push_back(storage::MediaStreamToVideoStream(v));
    }
    for (auto& s : stream::SubtitleStreamsOf(storage::GetMediaStreamByMediaGuids(guids, {"subtitle"}))) {
      subtitles.push_back(std::move(s));
    }
    // Default tracks come first, then by language, then the oldest: a default "jpn" track is
    // listed before a non-default "eng" one.
    storage::SqlLimitReq audioOrder{.OrderText = "is_default DESC, language ASC, create_time ASC"};
    for (const auto& a : storage::GetMediaStreamByMediaGuids(guids, {"audio"}, &audioOrder)) {
      audios.push_back(stream::MediaStreamToAudioStream(a));
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // An item without media has no "files" key, while the three stream lists are present even when
  // empty.
  if (!files.empty()) out["files"] = std::move(files);
  out["video_streams"] = std::move(videos);
  out["audio_streams"] = std::move(audios);
  out["subtitle_streams"] = std::move(subtitles);
  return out;
}

void StreamList(httpserver::Context& c) {
  const std::string itemGuid = c.Param("guid");
  const UserInfo* user = CurrentUser(c);
  // Checked before the list is built, so a refused caller starts no refresh. A missing user and a
  // missing right get the same answer.
  if (!user || !storage::UserMayAccessItem(user->Guid, itemGuid)) {
    return c.JSON(200, PlayError(zelkerror::PermissionError).ToJson());
  }
  // Only the exact value "1" counts as before play; an absent parameter or "true" does not.
  c.JSON(200, model::Success(GetStreamList(itemGuid, c.Query("before_play") == "1")).ToJson());
}

void StreamSingle(httpserver::Context& c) {
  auto request = BindJSON(c, &req::DecodeStream);
  if (!request) return c.JSON(200, PlayError(zelkerror::InvalidParams).ToJson());
  // The steady clock keeps the measured time right when the system time is changed meanwhile.
  const auto started = std::chrono::steady_clock::now();
  // The fresh reqId ties the first and last log line of one request together when several run at
  // once.
  auto log = zlog::Entry()
                 .WithField("reqId", util::GenerateGuid())
                 .WithField("media_guid", request->MediaGuid)
                 .WithField("func", "/stream single");
  log.Debug("/stream single: {}, level: {}", request->MediaGuid, request->Level);
  const UserInfo* user = CurrentUser(c);
  auto [resp, err] = service::play::Single(stream::LinkCaller{.UserGuid = user ? user->Guid : std::string()}, *request);
  model::Result r = err ? PlayError(*err) : model::Success();
  // Set apart from the error, so a response that comes with an error is still sent; without a
  // response the data is null.
  r.Data = resp ? model::Json(*resp) : model::Json(nullptr);
  c.JSON(200, r.ToJson());
  log.Debug("/stream single: waste time: {}ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace zelk::handler
