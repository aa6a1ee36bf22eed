/*
 * Turns player reports into writes of the user's play record. Progress and stop take the same
 * path: check access, fetch the file's default streams, take the row lock, then read, change and
 * write the record. Only progress creates a record, and only stop can set the watched mark from a
 * position. The played marks go another way: they resolve the media file to its item and leave the
 * access check and the write to the application's handlers.
 */
#include "internal/jellyfin/svc/playstate.h"

#include <chrono>
#include <mutex>

#include "infra/jsonx/jsonx.h"
#include "infra/zlog/zlog.h"
#include "internal/handler/play.h"
#include "internal/jellyfin/svc/item_build.h"
#include "internal/pkg/zelkcache/keyed.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/watched/watched.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/media_file.h"
#include "internal/storage/play_record.h"
#include "internal/storage/stream.h"
#include "internal/storage/user_right.h"

namespace zelk::svc {

namespace req {

void ReadJson(jsonx::Reader& r, NowPlayingQueue& q) {
  r.Field("PlaylistItemId", q.PlaylistItemId).Field("Id", q.Id);
}

void ReadJson(jsonx::Reader& r, Playing& p) {
  r.Field("PlayMethod", p.PlayMethod)
      .Field("CanSeek", p.CanSeek)
      .Field("IsMuted", p.IsMuted)
      .Field("PlaySessionId", p.PlaySessionId)
      .Field("ItemId", p.ItemId)
      .Field("PlaylistIndex", p.PlaylistIndex)
      .Field("IsPaused", p.IsPaused)
      .Field("NowPlayingQueue", p.NowPlayingQueue)
      .Field("MediaSourceId", p.MediaSourceId)
      .Field("PlaylistLength", p.PlaylistLength)
      .Field("PositionTicks", p.PositionTicks)
      .Field("RepeatMode", p.RepeatMode)
      .Field("EventName", p.EventName);
}

Expected<Playing> DecodePlaying(const nlohmann::json& body) {
  return jsonx::DecodeObject<Playing>(body);
}

}  // namespace req

namespace {

// Players report every few seconds; the file's defaults change only with a
// new probe.
constexpr auto kDefaultStreamLifetime = std::chrono::minutes(10);

const zelkcache::KeyFamily kDefaultStreamKeys{"infuse_play_record_", zelkcache::KeyedBy::Media};

std::string DefaultStreamKey(const std::string& mediaGuid) {
  return kDefaultStreamKeys.Key(mediaGuid);
}

// The report's item and media file, when the user may access both.
bool ReportAllowed(const std::string& userGuid, const req::Playing& p) {
  if (p.MediaSourceId.empty() || p.ItemId.empty()) return false;
  // Both guids must pass, so a report that pairs a permitted item with a file from a library
  // closed to the user is dropped as well.
  if (storage::UserMayAccessItem(userGuid, p.MediaSourceId) && storage::UserMayAccessMedia(userGuid, p.ItemId))
    return true;
  zlog::Debug("play state report of {} ignored: not a library of the user", p.MediaSourceId);
  return false;
}

}  // namespace

// Looks in the cache first, then makes one pass over the file's streams in the order storage
// returns them. A file without streams still gives a result, with empty guids and a duration of 0.
std::optional<DefaultStream> getDefaultStreamForPlayRecord(const std::string& itemGuid, const std::string& mediaGuid) {
  const std::string key = DefaultStreamKey(mediaGuid);
  if (auto cached = zelkcache::Get<DefaultStream>(key)) return cached;
  const std::optional<storage::Item> item = storage::GetItem(itemGuid);
  // Returning before the cache write means that an unknown item leaves no entry behind.
  if (!item) return std::nullopt;
  DefaultStream out{.ItemType = item->Type.Name()};
  bool video = false, audio = false, subtitle = false;
  for (const auto& s : storage::GetMediaStreamsByMediaGuid(mediaGuid)) {
    const bool isDefault = s.IsDefault == 1;
    if (s.CodecType == "video") {
      // The first video stream is always taken, and after it only streams flagged as default. If
      // several carry the flag, the last one read wins.
      if (video && !isDefault) continue;
      // This test must run before `video` is set, or the duration would stay 0.
      if (!video) out.Duration = s.Duration;
      video = true;
      out.VideoGuid = s.Guid;
      out.Bitrate = s.Bps;
      out.Resolution = s.ResolutionType;
    } else if (s.CodecType == "audio") {
      if (audio && !isDefault) continue;
      audio = true;
      out.AudioGuid = s.Guid;
    } else if (s.CodecType == "subtitle") {
      if (subtitle && !isDefault) continue;
      subtitle = true;
      out.SubtitleGuid = s.Guid;
    }
  }
  // Until the entry expires, changed stream rows do not show in the records written from it.
  zelkcache::Set(key, out, kDefaultStreamLifetime);
  return out;
}

namespace sessions {

std::int64_t PositionSeconds(std::int64_t positionTicks, std::int64_t durationSeconds) {
  if (positionTicks <= 0) return 0;
  // The comparison is strict: exactly 10,000,000 ticks is still a fraction and gives the full
  // duration, while 10,000,001 ticks is one second.
  if (positionTicks > kTicksPerSecond) return positionTicks / kTicksPerSecond;
  if (durationSeconds <= 0) return 0;
  // duration × ticks ÷ 10^7, split so that no product can overflow.
  return durationSeconds / kTicksPerSecond * positionTicks +
         durationSeconds % kTicksPerSecond * positionTicks / kTicksPerSecond;
}

bool IsProgressEvent(std::string_view eventName) {
  return eventName == "TimeUpdate" || eventName == "Pause" || eventName == "Unpause";
}

// EventName is not looked at here, so a caller that wants to store only some events has to filter
// with IsProgressEvent first. A refused report or an unknown item returns success, not an error.
Status PlayingProgress(const std::string& userGuid, const req::Playing& p) {
  if (!ReportAllowed(userGuid, p)) return {};
  const auto defaults = getDefaultStreamForPlayRecord(p.MediaSourceId, p.ItemId);
  if (!defaults) return {};
  const std::int64_t ts = PositionSeconds(p.PositionTicks, defaults->Duration);
  auto rowLock = handler::getUserItemRowLock(userGuid, p.MediaSourceId);
  std::lock_guard hold(*rowLock);
  // The record is read only once the lock is held. Read earlier, it could be stale, and writing it
  // back would undo a mark set in between.
  std::optional<storage::ItemUserPlay> record = storage::GetStoredUserPlay(userGuid, p.MediaSourceId);
  if (!record) {
    watched::CreateWatchItem(0, {.UserGuid = userGuid,
                                 .ItemGuid = p.MediaSourceId,
                                 .Ts = ts,
                                 .MediaGuid = p.ItemId,
                                 .VideoGuid = defaults->VideoGuid,
                                 .AudioGuid = defaults->AudioGuid,
                                 .SubtitleGuid = defaults->SubtitleGuid,
                                 .Resolution = defaults->Resolution,
                                 .Bitrate = defaults->Bitrate});
    return {};
  }
  record->Ts = ts;
  record->MediaGuid = p.ItemId;
  record->VideoGuid = defaults->VideoGuid;
  record->AudioGuid = defaults->AudioGuid;
  record->SubtitleGuid = defaults->SubtitleGuid;
  record->Resolution = defaults->Resolution;
  record->Bitrate = defaults->Bitrate;
  record->Visible = 1;
  // Progress clears the mark even when the position equals the duration; only a stop decides that
  // the end was reached.
  record->Watched = 0;
  return storage::UpdateItemUserPlay(*record);
}

// Unlike progress, a stop leaves the record's stream guids, resolution and bitrate as they were.
void PlayingStopped(const std::string& userGuid, const req::Playing& p) {
  if (!ReportAllowed(userGuid, p)) return;
  const auto defaults = getDefaultStreamForPlayRecord(p.MediaSourceId, p.ItemId);
  if (!defaults) return;
  auto rowLock = handler::getUserItemRowLock(userGuid, p.MediaSourceId);
  std::lock_guard hold(*rowLock);
  std::optional<storage::ItemUserPlay> record = storage::GetStoredUserPlay(userGuid, p.MediaSourceId);
  if (!record) return;
  storage::SqlLimitReq durationOnly{.Columns = {"duration"}};
  // The end is judged by a duration asked from storage here, not by the one in the cached
  // defaults, which may be up to ten minutes old. Without a video stream nothing is written.
  const auto videos = storage::GetMediaStreamByMediaGuidAndType(p.ItemId, "video", &durationOnly);
  if (videos.empty()) return;
  const std::int64_t duration = videos.front().Duration;
  record->Ts = PositionSeconds(p.PositionTicks, defaults->Duration);
  record->MediaGuid = p.ItemId;
  record->Visible = 1;
  // A file whose length is not known cannot have been played to its end.
  const bool atEnd = duration > 0 && record->Ts >= duration;
  record->Watched = atEnd ? 1 : 0;
  // This must follow the `atEnd` test, which still needs the real position. With a 1200 s file, a
  // stop at 1200 s stores ts 0 and watched 1, and a stop at 1199 s stores ts 1199 and watched 0.
  if (atEnd) record->Ts = 0;
  if (auto s = storage::UpdateItemUserPlay(*record); !s) {
    zlog::Error("update play record of {} failed: {}", p.MediaSourceId, s.error().Text());
    // Leaving here keeps a failed write from being rolled up to the season and show.
    return;
  }
  // After the write: the season's mark is derived from its episodes' records.
  if (atEnd) handler::SyncParentAndGrandWatchedStatus(userGuid, p.MediaSourceId, 1);
}

}  // namespace sessions

namespace item {
namespace {

MarkOutcome MarkPlayed(const std::string& userGuid, const std::string& mediaGuid, bool watched) {
  // The route names a media file but the mark belongs to an item, so the owning item is looked up
  // first.
  const auto media = storage::GetItemMediaByGuid(mediaGuid);
  if (!media) return MarkOutcome::NotFound;
  const model::ItemPlayReq req{.UserGuid = userGuid, .ItemGuid = media->ItemGuid, .Ts = 0, .MediaGuid = mediaGuid};
  // Refuses users without the item's library, as it does for the apps.
  const model::Result done = watched ? handler::WatchedItem(req) : handler::CancelWatchedItem(req);
  if (done.Code == 0) return MarkOutcome::Done;
  // A refused user and a missing item get the same outcome, so the caller cannot tell them apart,
  // and neither is logged as an error.
  if (done.Code == zelkerror::PermissionError.Code || done.Code == zelkerror::NotFound.Code) {
    return MarkOutcome::NotFound;
  }
  zlog::Error("played mark of {} failed: {}", mediaGuid, done.Msg);
  return MarkOutcome::Failed;
}

}  // namespace

MarkOutcome PlayedItems(const std::string& userGuid, const std::string& mediaGuid) {
  return MarkPlayed(userGuid, mediaGuid, true);
}

MarkOutcome DeletePlayedItems(const std::string& userGuid, const std::string& mediaGuid) {
  return MarkPlayed(userGuid, mediaGuid, false);
}

}  // namespace item

}  // namespace zelk::svc
