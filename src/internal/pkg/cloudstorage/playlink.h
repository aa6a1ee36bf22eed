// The drive's play links folded into the stream answer sent to players, so
// that a player can choose between the file itself, the drive's transcodes,
// its subtitles and its audio tracks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/model.h"
#include "internal/pkg/cloudstorage/cloudstorage.h"
#include "internal/storage/stream_record.h"

namespace zelk::cloudstorage {

// Records of the application API's stream answer.
namespace api {

// The drive account under the API's member names.
struct StorageInfoItem {
  std::string DavUsername{};
  bool Valid = false;
  bool Disabled = false;
  std::int64_t CloudStorageType = 0;
  std::string CloudNickName{};
  std::int64_t Fssize = 0;
  std::int64_t Frsize = 0;
  std::int64_t Fusize = 0;
  bool IsVip = false;
  std::string BaiduUK{};
  std::string BaiduVipPayLink{};
  std::string BaiduVipWapPayLink{};
  std::string QuarkVipType{};
  std::string QuarkPcPayLink{};
  std::string QuarkWapPayLink{};
};

struct Quality {
  std::int64_t Bitrate = 0;
  std::string Resolution{};
  bool Progressive = false;
  std::string Url{};
  bool IsM3u8 = false;
  std::int64_t ExpiredAt = 0;  // lifetime of the link in seconds

  bool operator==(const Quality&) const = default;
};

struct AudioStream {
  std::string MediaGuid{};
  std::string Title{};
  std::string Guid{};
  std::string AudioType{};
  std::string CodecName{};
  std::string CodecType{};
  std::string Language{};
  std::int64_t Channels = 0;
  std::string Profile{};
  std::int64_t SampleRate = 0;
  std::int64_t IsDefault = 0;
  std::string ChannelLayout{};
  std::int64_t Duration = 0;
  std::int64_t Index = 0;
  std::int64_t BitsPerRawSample = 0;
  std::int64_t Bps = 0;
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
  bool IsFake = false;  // stands in for the tracks of a file nobody probed

  bool operator==(const AudioStream&) const = default;
};

// The members of the stream answer that direct-link playback reads or writes.
struct StreamResp {
  storage::FileStream FileStream{};
  std::vector<storage::SubtitleStream> SubtitleStreams{};
  std::optional<StorageInfoItem> CloudStorageInfo{};
  HeaderTable Header{};
  std::vector<Quality> DirectLinkQualities{};
  std::vector<AudioStream> DirectLinkAudioStreams{};
  std::optional<model::Result> DirectLinkErrorInfo{};
};

}  // namespace api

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
void UnifiedStreamWithCloudStorage(api::StreamResp& resp, const DirectLinkResp& link);

}  // namespace zelk::cloudstorage
