// Streams of media files (table media_stream) and per-file properties
// (table media_property).
//
// Every media file has one row per probed video, audio and subtitle stream,
// one per subtitle file of its own, and a placeholder video row (ext1 -1)
// until its first probe. Reads: a lookup answers none on a missing row and on
// failure; a list read logs its failure and answers an empty list. Every
// write holds the package write lock and returns its error (a failed write
// is never reported as stored). All functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/storage.h"

namespace zelk::storage {

struct MediaStream {
  std::string Guid{};
  std::string Title{};
  std::string MediaGuid{};
  std::string CodecName{};
  std::string CodecType{};  // "video", "audio" or "subtitle"
  std::string ColorRange{};
  std::string Profile{};
  std::int64_t Index = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t CodedWidth = 0;
  std::int64_t CodedHeight = 0;
  std::string DisplayAspectRatio{};
  std::string PixFmt{};  // subtitles: the subtitle file format
  std::string Level{};
  std::string ColorSpace{};
  std::string ColorTransfer{};
  std::string ColorPrimaries{};
  std::int64_t DvProfile = 0;
  std::int64_t Refs = 0;
  double Rotation = 0;
  std::string RFrameRate{};
  std::string AvgFrameRate{};
  std::string TimeBase{};
  std::int64_t StartPts = 0;
  std::string StartTime{};
  std::int64_t DurationPts = 0;
  std::int64_t Duration = 0;
  std::int64_t IsDefault = 0;
  std::int64_t Forced = 0;
  std::int64_t Bps = 0;
  std::string Language{};
  std::int64_t Channels = 0;
  std::string SampleRate{};
  std::string BitsPerRawSample{};
  std::int64_t IsExternal = 0;  // 1 for a subtitle file of its own
  std::string ChannelLayout{};
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
  std::string ResolutionType{};
  std::string AudioType{};
  std::string ColorRangeType{};
  std::int64_t BitDepth = 0;
  std::int64_t Progressive = 0;
  std::string OriginFilename{};
  std::string FilePath{};
  std::string SourceId{};
  std::string Source{};
  std::string ZelkId{};
  std::string Release{};
  std::string Uploader{};
  std::int64_t Status = 0;  // 1 usable (0 is stored as 1); 2 extraction under way
  // Subtitles: 0 embedded, 1 a file exists. Video: -1 placeholder, -2 probe failed, 0 probed.
  std::int64_t Ext1 = 0;
  std::string ContainerFormat{};
  bool IsBluray = false;
  std::int64_t KeyFrameInterval = 0;
};

struct MediaProperty {
  std::string MediaGuid{};
  std::string Category{};  // "Quality" is the one kind written
  std::string Content{};
  std::int64_t UpdateTime = 0;
  std::int64_t CreateTime = 0;
};

const db::Mapping<MediaStream>& MediaStreamMapping();
const db::Mapping<MediaProperty>& MediaPropertyMapping();

// Video streams ordered by resolution class, lowest first: 8k > 4k > 1080p >
// 720p > 480p > everything else (Others, 360p, interlaced, empty) alike.
class ResolutionSortVideoStream {
 public:
  explicit ResolutionSortVideoStream(std::vector<MediaStream> streams) : streams_(std::move(streams)) {}
  std::size_t Len() const { return streams_.size(); }
  bool Less(std::size_t i, std::size_t j) const;
  void Swap(std::size_t i, std::size_t j) { std::swap(streams_.at(i), streams_.at(j)); }
  // Stable, so streams of one class keep their order.
  void Sort();
  const std::vector<MediaStream>& Streams() const { return streams_; }

 private:
  std::vector<MediaStream> streams_;
};

// ---- reads ----------------------------------------------------------------------

std::optional<MediaStream> GetMediaStreamByGuid(const std::string& guid);
std::optional<MediaStream> GetMediaStreamByMediaGuidAndZelkId(const std::string& mediaGuid, const std::string& zelkId);
std::optional<MediaStream> GetVideoStreamByMediaGuid(const std::string& mediaGuid);
// A miss is logged like a failure.
std::optional<MediaStream> GetMediaStreamByMediaGuidAndTypeAndPath(const std::string& mediaGuid,
                                                                   const std::string& codecType,
                                                                   const std::string& filePath);
// Newest first.
std::vector<MediaStream> GetMediaStreamsByMediaGuid(const std::string& mediaGuid);
// The streams of all the files in one read: grouped by file, each file's
// newest first (ties in the order they were written).
std::vector<MediaStream> GetMediaStreamsByMediaGuids(const std::vector<std::string>& mediaGuids);
// The same rows with only what describes a stream to a player read: its file,
// kind, index in the file, codec, profile, level, language, title, picture
// (size, aspect, depth, pixel format, colour range, resolution class,
// reference frames), rates, duration, flags, subtitle file and container; the
// other fields stay zero.
// For lists that show many files: a stream row has some fifty columns.
std::vector<MediaStream> GetMediaStreamSummariesByMediaGuids(const std::vector<std::string>& mediaGuids);
// `req` (optional) chooses the columns.
std::vector<MediaStream> GetMediaStreamByMediaGuidAndType(const std::string& mediaGuid, const std::string& codecType,
                                                          const SqlLimitReq* req = nullptr);
std::vector<MediaStream> GetMediaStreamByStatusAndType(const std::string& mediaGuid, std::int64_t status,
                                                       const std::string& codecType, const SqlLimitReq* req = nullptr);
// An empty type list means every type. With `req`: its order ("update_time
// DESC" unless it names one), and its columns only when it names a sort column.
std::vector<MediaStream> GetMediaStreamByMediaGuids(const std::vector<std::string>& mediaGuids,
                                                    const std::vector<std::string>& codecTypes,
                                                    const SqlLimitReq* req = nullptr);
std::vector<MediaStream> GetMediaStreamByItemGuidAndType(const std::string& itemGuid,
                                                         const std::vector<std::string>& codecTypes,
                                                         const SqlLimitReq* req = nullptr);
// Rows of any media file with this type and file path.
std::vector<MediaStream> GetMediaStreamByTypeAndPath(const std::string& filePath, const std::string& codecType);
// The file path of the n-th subtitle row of the file, newest first (n from
// 0); "" when there is none or on failure.
std::string GetSubtitlePathByMediaGuidAndIndex(const std::string& mediaGuid, std::int64_t n);
std::vector<std::string> GetDistinctResolutionByItemGuid(const std::vector<std::string>& itemGuids);
std::vector<std::string> GetDistinctMediaGuidListByTypeAndStatus(const std::string& codecType, std::int64_t status);
// Media files whose embedded subtitles still need extracting: a usable,
// unextracted ASS subtitle, or PGS in a 4k/8k file or one of at least
// 167772160 bps; the file at most `maxFileSize` bytes and in a library with a
// settings row. Without an argument the configured scrap limit applies.
std::vector<std::string> GetInnerSubtitleNotExtraV2();
std::vector<std::string> GetInnerSubtitleNotExtraV2(std::int64_t maxFileSize);

std::optional<MediaProperty> GetMediaPropertyByMediaGuid(const std::string& mediaGuid, const std::string& category);

// ---- writes ---------------------------------------------------------------------

// One multi-row insert; an empty list runs no statement.
Status CreateStreams(std::vector<MediaStream> streams);
Status UpdateStream(const db::ChangeSet& set, const std::string& guid);
Status BatchUpdateStream(const db::ChangeSet& set, const std::vector<std::string>& guids);
// The file's video rows.
Status UpdateVideoStreamByMediaGuid(const std::string& mediaGuid, const db::ChangeSet& set);
Status DelStreamByGuid(const std::string& guid);
// Every row of the file, subtitle files included.
Status DelStreamByMediaGuid(const std::string& mediaGuid);
Status DelMediaProperty(const std::string& mediaGuid);
// After a probe, in one transaction: replaces the file's probed streams and
// placeholder (subtitle files and extracted or fetched subtitles stay) and
// all its properties. All or nothing.
Status RebuildStreamAndProperties(const std::string& mediaGuid, std::vector<MediaStream> streams,
                                  std::vector<MediaProperty> properties);

}  // namespace zelk::storage
