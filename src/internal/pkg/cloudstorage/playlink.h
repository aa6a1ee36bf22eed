// The drive's play links folded into the stream answer sent to players, so
// that a player can choose between the file itself, the drive's transcodes,
// its subtitles and its audio tracks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/vo/stream.h"
#include "internal/pkg/cloudstorage/cloudstorage.h"

namespace zelk::cloudstorage {

// Provider types whose play links are understood.
inline constexpr std::int64_t kAliDrive = 2;
inline constexpr std::int64_t kOpen115Drive = 3;
inline constexpr std::int64_t kQuarkDrive = 4;

// Lifetimes, in seconds, written with each kind of link.
inline constexpr std::int64_t kFileLinkExpiry = 7200;
inline constexpr std::int64_t kAliTranscodeExpiry = 900;
inline constexpr std::int64_t kDriveTranscodeExpiry = 10800;

// Fills the direct-link members of `resp` from `link`, which must carry a
// file link (checked when the answer is fetched). `link` is only read: it is
// the shared cached answer. Play links that cannot be decoded are logged and
// skipped; the file link is still offered.
void UnifiedStreamWithCloudStorage(vo::StreamResp& resp, const DirectLinkResp& link);

}  // namespace zelk::cloudstorage
