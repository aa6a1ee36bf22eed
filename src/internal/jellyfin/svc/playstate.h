// What a Jellyfin player reports while it plays, turned into the user's play
// record (the same record the platform's own apps keep): progress, stop and
// the watched marks of the played-items routes.
//
// Identifiers come swapped in these reports: "ItemId" carries the media
// file's guid and "MediaSourceId" the catalogue item's guid, because that is
// how the item answers hand them out.
//
// Every operation acts only on items and media files of libraries the user
// may access; anything else is ignored as an unknown id would be. Progress and
// stop take the per-user-and-item row lock of the application API's watched
// marks, so a report never undoes a mark written at the same moment.
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/errors/errors.h"

namespace zelk::jsonx {
class Reader;
}

namespace zelk::svc {

namespace req {

struct NowPlayingQueue {
  std::string PlaylistItemId{};
  std::string Id{};
};

// The body of the three play-state routes; every key optional. Only ItemId,
// MediaSourceId, PositionTicks and EventName are used.
struct Playing {
  std::string PlayMethod{};
  bool CanSeek = false;
  bool IsMuted = false;
  std::string PlaySessionId{};
  std::string ItemId{};  // media guid
  std::int64_t PlaylistIndex = 0;
  bool IsPaused = false;
  std::vector<req::NowPlayingQueue> NowPlayingQueue{};
  std::string MediaSourceId{};  // catalogue item guid
  std::int64_t PlaylistLength = 0;
  std::int64_t PositionTicks = 0;
  std::string RepeatMode{};
  std::string EventName{};
};
void ReadJson(jsonx::Reader& r, NowPlayingQueue& q);
void ReadJson(jsonx::Reader& r, Playing& p);
// A JSON object with members of the right types; anything else is an error.
Expected<Playing> DecodePlaying(const nlohmann::json& body);

}  // namespace req

// The streams a new or updated play record names when the player did not
// choose: per media file, cached 10 minutes under "infuse_play_record_" +
// media guid.
struct DefaultStream {
  std::string VideoGuid{};
  std::string AudioGuid{};
  std::string SubtitleGuid{};
  std::string Resolution{};  // of the chosen video stream, such as "1080p"
  std::int64_t Bitrate = 0;
  std::int64_t Duration = 0;  // seconds, of the first video stream
  std::string ItemType{};
};
// None when the catalogue item is unknown. The first video stream (newest
// first) gives the duration; a later default video stream replaces the
// guid, bitrate and resolution but not the duration; audio and subtitles
// take the first stream unless a later one is the default.
std::optional<DefaultStream> getDefaultStreamForPlayRecord(const std::string& itemGuid, const std::string& mediaGuid);

namespace sessions {

// Ticks are 100 ns. A position of one second or less (10,000,000 ticks) is
// read as a fraction of the whole file: 5,000,000 is its middle, 10,000,000
// its end. Larger ones are ticks. Negative positions are 0; a duration that
// is not positive makes every fraction 0.
std::int64_t PositionSeconds(std::int64_t positionTicks, std::int64_t durationSeconds);

// The event names a progress report is stored for ("TimeUpdate", "Pause",
// "Unpause", exactly).
bool IsProgressEvent(std::string_view eventName);

// Stores the position: updates the user's record (clearing a watched mark and
// setting the file's default streams) or creates it. The write's error.
Status PlayingProgress(const std::string& userGuid, const req::Playing& p);

// Stores the position of a record the user already has (never creates one)
// and decides the watched mark: a position at or past the first video
// stream's duration marks the item watched from the start (ts 0) and rolls
// the mark up to its season and show; a file of unknown or zero duration is
// never marked so.
void PlayingStopped(const std::string& userGuid, const req::Playing& p);

}  // namespace sessions

namespace item {

// What a played mark did: only Done wrote the mark.
enum class MarkOutcome {
  Done,
  NotFound,  // an unknown media file, or one the user may not access
  Failed,
};

// Marks the media file's item watched (or clears the mark) with the roll-up
// to its season and show. An unknown media file or one the user may not
// access changes nothing.
MarkOutcome PlayedItems(const std::string& userGuid, const std::string& mediaGuid);
MarkOutcome DeletePlayedItems(const std::string& userGuid, const std::string& mediaGuid);

}  // namespace item

}  // namespace zelk::svc
