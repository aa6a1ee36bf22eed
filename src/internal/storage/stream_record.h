// The API's records of a media file and its streams, built from the stored
// rows by pure converters (no database, no failure), with their JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/storage/media_file.h"
#include "internal/storage/stream.h"

namespace zelk::storage {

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

// Whether subtitles of this codec are pictures rather than text (exact,
// case-sensitive name; the set holds "hdmv_pgs_subtitle" and never changes).
bool IsBitmapSubtitleCodec(std::string_view codecName);

FileStream ItemMediaToFileStream(const ItemMedia& media);
VideoStream MediaStreamToVideoStream(const MediaStream& stream);
// Overwrites all of `out`: the fields taken from the row are set, the others
// (file size, URL) are cleared.
void MediaStreamToSubtitleStream(const MediaStream& stream, SubtitleStream& out);

// JSON with the members in declaration order.
void to_json(nlohmann::ordered_json& j, const FileStream& v);
void to_json(nlohmann::ordered_json& j, const VideoStream& v);
void to_json(nlohmann::ordered_json& j, const SubtitleStream& v);

}  // namespace zelk::storage
