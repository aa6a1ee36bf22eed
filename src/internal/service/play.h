// Play services of the application API: the stream answer of one media file
// (probed on demand), each user's skip settings for the opening and ending of
// a season's or folder's episodes, and the playable siblings of an item.
//
// Thread-safe. A stream request waits at most the probe wait (25 s) for a
// probe; skip settings of one user and item are written under the named
// lock "set_config_by_item" + user + "_" + item.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/model/play_config.h"
#include "internal/model/req/stream.h"
#include "internal/model/vo/stream.h"
#include "internal/service/stream/cloudlink.h"
#include "internal/service/stream/stream.h"
#include "internal/storage/media_file.h"

namespace zelk::service {

// The answer, absent when the stream parts could not be filled, and the
// error to answer with it.
using StreamAnswer = std::pair<std::optional<vo::StreamResp>, stream::Outcome>;

namespace play {

inline constexpr auto kProbeWait = std::chrono::seconds(25);
inline constexpr auto kLaterProbeDelay = std::chrono::seconds(5);
// Cloud-drive types whose files may be played through a direct link.
inline constexpr std::int64_t kDirectLinkTypes[] = {1, 2, 3, 4, 5};

// Seams for tests; the defaults are the process's.
struct Options {
  stream::Builder* builder = nullptr;  // none: stream::Bound() (none bound: as a failed probe)
  std::chrono::milliseconds probeWait = kProbeWait;
  std::chrono::milliseconds laterProbeDelay = kLaterProbeDelay;
};

// The stream answer of the caller's media file: -5 without a user, without
// a media guid or when the file's library is not one the user may see; -6
// for an unknown media file; otherwise GetOrBuildStream.
StreamAnswer Single(const stream::LinkCaller& caller, const req::Stream& request, const Options& options = {});

// The answer for a media row: the file part always (also with an error, -16
// for a path the server may not read, -6 for a file that is gone), then by
// the request's level: a file that changed or was never probed is probed and
// waited for (0; a probe that fails or takes too long is no error, the
// answer then lacks the stream parts), probed a little later in the
// background (1), or not at all; the stream parts for levels 0 and up; the
// drive's link parts for a drive file whose link could be had. A drive file
// whose link fails loses its drive attributes and, with `mayRetry`, is
// answered as a local file.
StreamAnswer GetOrBuildStream(const stream::LinkCaller& caller, storage::ItemMedia media, const req::Stream& request,
                              bool mayRetry, const Options& options = {});

// The user's skip settings of the item (a season or a folder); both skips
// null when the user has none.
model::PlayConfig GetConfigForJump(const std::string& userGuid, const std::string& itemGuid);

// Stores the given skips of the user for config.Guid: an existing row gets
// only the given values that differ; a new row stores 0 for a skip not
// given. -6 for an unknown item or one in a library the user may not see.
Status SetConfigByItem(const std::string& userGuid, const model::PlayConfig& config);

}  // namespace play

namespace item {
// The items whose play records count together with the item's: the other
// episodes of its season, every item below its folder in the folder view, or
// the item alone when it has no parent. Empty for an unknown item.
std::vector<std::string> GetSiblingGuidsOnlyPlayable(const std::string& itemGuid);
}  // namespace item

}  // namespace zelk::service
