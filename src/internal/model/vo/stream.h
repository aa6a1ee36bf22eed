// The application API's stream answer and the records it is made of: the
// media file, its video, audio and subtitle streams, the playback qualities
// and the drive account of a cloud file. Plain values with their JSON form;
// storage fills the stream parts from its rows, the cloud-drive client the
// direct-link parts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/model/model.h"

namespace zelk::vo {

// HTTP header name -> values, as a client should send them.
using HeaderTable = std::map<std::string, std::vector<std::string>>;

struct FileStream {
  std::string Guid{};
  std::string Path{};
  std::string FileName{};
  std::int64_t Size = 0;
  std::int64_t Timestamp = 0;  // the file's modification time, Unix ms
  std::int64_t Type = 0;
  std::int64_t CanPlay = 0;
  std::string PlayError{};
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
  std::int64_t FileBirthTime = 0;
  std::string ProgressThumbHashDir{};
};

struct VideoStream {
  std::string MediaGuid{};
  std::string Title{};
  std::string Guid{};
  std::string ResolutionType{};
  std::string ColorRangeType{};
  std::string CodecName{};
  std::string CodecType{};
  std::string ColorRange{};
  std::string Profile{};
  std::int64_t Index = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t CodedWidth = 0;
  std::int64_t CodedHeight = 0;
  std::string DisplayAspectRatio{};
  std::string PixFmt{};
  std::string Level{};
  std::string ColorSpace{};
  std::string ColorTransfer{};
  std::string ColorPrimaries{};
  std::int64_t Duration = 0;
  std::int64_t DvProfile = 0;
  std::int64_t Refs = 0;
  std::string RFrameRate{};
  std::string AvgFrameRate{};
  std::string BitsPerRawSample{};
  std::int64_t Bps = 0;
  std::int64_t Progressive = 0;
  std::int64_t BitDepth = 0;
  std::string Wrapper{};  // the container format
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
  double Rotation = 0;
  std::int64_t Ext1 = 0;
  bool IsBluray = false;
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

struct SubtitleStream {
  std::string MediaGuid{};
  std::string Title{};
  std::string Guid{};
  std::string CodecName{};
  std::string CodecType{};
  std::string Language{};
  std::int64_t Forced = 0;
  std::int64_t Index = 0;
  std::int64_t IsDefault = 0;
  std::int64_t IsExternal = 0;
  std::string Format{};  // the subtitle file format
  std::string ZelkId{};
  std::string SourceId{};
  std::string Source{};
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
  std::int64_t ExtraFile = 0;  // 1 when a subtitle file exists
  std::int64_t IsBitmap = 0;
  std::int64_t FileSize = 0;
  std::string Url{};  // left out of the JSON when empty
};

// A playback quality: the file itself, or a transcode the media service or
// a drive offers.
struct Quality {
  std::int64_t Bitrate = 0;
  std::string Resolution{};
  bool Progressive = false;
  std::string Url{};  // left out of the JSON when empty
  bool IsM3u8 = false;
  std::int64_t ExpiredAt = 0;  // lifetime of the link in seconds; left out when 0

  bool operator==(const Quality&) const = default;
};

// The drive account of a cloud file.
struct StorageInfoItem {
  std::string DavUsername{};
  bool Valid = false;
  bool Disabled = false;
  std::int64_t CloudStorageType = 0;
  std::string CloudNickName{};
  std::int64_t Fssize = 0;  // the three sizes are left out of the JSON when 0
  std::int64_t Frsize = 0;
  std::int64_t Fusize = 0;
  bool IsVip = false;
  std::string BaiduUK{};  // this and the five below are left out when empty
  std::string BaiduVipPayLink{};
  std::string BaiduVipWapPayLink{};
  std::string QuarkVipType{};
  std::string QuarkPcPayLink{};
  std::string QuarkWapPayLink{};
};

// The answer to a stream request. "file_stream" and "cloud_storage_info"
// (null when none) are always written; the other members are left out when
// empty or absent.
struct StreamResp {
  vo::FileStream FileStream{};
  std::optional<vo::VideoStream> VideoStream{};
  std::vector<AudioStream> AudioStreams{};
  std::vector<SubtitleStream> SubtitleStreams{};
  std::vector<Quality> Qualities{};
  std::optional<StorageInfoItem> CloudStorageInfo{};
  HeaderTable Header{};
  std::vector<Quality> DirectLinkQualities{};
  std::vector<AudioStream> DirectLinkAudioStreams{};
  std::optional<model::Result> DirectLinkErrorInfo{};
};

// JSON with the members in declaration order.
void to_json(nlohmann::ordered_json& j, const FileStream& v);
void to_json(nlohmann::ordered_json& j, const VideoStream& v);
void to_json(nlohmann::ordered_json& j, const AudioStream& v);
void to_json(nlohmann::ordered_json& j, const SubtitleStream& v);
void to_json(nlohmann::ordered_json& j, const Quality& v);
void to_json(nlohmann::ordered_json& j, const StorageInfoItem& v);
void to_json(nlohmann::ordered_json& j, const StreamResp& v);

}  // namespace zelk::vo
