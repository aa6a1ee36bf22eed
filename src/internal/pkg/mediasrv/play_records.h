// Records of the playback commands of the media service (play link, play
// record, quit, raw query, probe, download). Requests are written with their
// members in wire order by ToJson; answers are read leniently with jsonx.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/jsonx/jsonx.h"

namespace zelk::mediasrv {

using OrderedJson = nlohmann::ordered_json;

// Fetch details the media service needs to read a cloud-drive file through
// its direct link. `Header` holds "Name: value\r\n" lines and is a secret.
struct DirectLinkInfo {
  std::string Header{};
  std::int64_t FileSize = 0;
  std::int64_t RangeSize = 0;  // MiB
};

struct PlayQuality {
  std::string Resolution{};
  std::int64_t Bitrate = 0;
};

struct GetPlayLinkReq {
  std::string Req{};
  std::string Reqid{};
  std::string File{};
  std::int64_t StartTimestamp = 0;
  std::int64_t VideoIndex = 0;  // callers send -1 for none
  std::string VideoEncoder{};
  std::int64_t AudioIndex = 0;  // -1 none, -2 a play without streams
  std::string AudioEncoder{};
  std::int64_t Channels = 0;
  std::int64_t SubtitleIndex = 0;  // -1 none or external, -2 a play without streams
  std::optional<PlayQuality> Quality{};
  bool ForcedSDR = false;
  bool IsDirectLink = false;
  std::optional<mediasrv::DirectLinkInfo> DirectLinkInfo{};
  int KeyFrameInterval = 0;
};

struct GetPlayLinkResult {
  std::string Result{};
  std::string Reqid{};
  std::string PlayLink{};
  std::int64_t HlsTime = 0;
  std::vector<std::int64_t> NonfatalErrno{};
  std::string VideoEncoder{};
  std::string NotSupportedResolution{};
  std::string SupportedHighestResolution{};
  std::int64_t SelectedAudioIndex = 0;
  std::int64_t SelectedSubtitleIndex = 0;
  int KeyFrameInterval = 0;
  int Errno = 0;
  std::string Errmsg{};
};

// Also the request of "media.queryConfig", "media.cpuInfo" and "media.version"
// with only Req (and Reqid) set.
struct RecordReq {
  std::string Req{};
  std::string Reqid{};
  bool IsDirect = false;
  std::string PlayLink{};
  std::int64_t Timestamp = 0;
  std::string NewUrl{};  // omitted when empty
  std::string Header{};  // omitted when empty; a secret
};

struct QuitRes {
  std::string Result{};
  std::string Reqid{};
  int Errno = 0;
  std::string Errmsg{};
};

struct MediaQueryReq {
  std::string Req{};
  std::string Reqid{};
  std::string File{};
};

struct ZelkStreamReq {
  std::string Req{};
  std::string Reqid{};
  std::string File{};
  bool IsDirectLink = false;
  std::optional<mediasrv::DirectLinkInfo> DirectLinkInfo{};  // null when none
  bool DetectKeyFrameInterval = false;
};

struct ZelkVideoStream {
  std::int64_t Index = 0;
  std::string CodecName{};
  std::string Profile{};
  std::int64_t Level = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::string DisplayAspectRatio{};
  std::int64_t BitRate = 0;
  std::string Framerate{};
  std::int64_t Duration = 0;
  std::string PixelFormat{};
  std::string Title{};
  std::string ColorRange{};
  std::string ColorSpace{};
  std::string ColorTransfer{};
  std::string ColorPrimaries{};
  std::string DynamicRange{};
  std::int8_t IsDefault = 0;
  std::int16_t Refs = 0;
  double Rotation = 0;
  std::int64_t Progressive = 0;
  std::int64_t BitDepth = 0;
  std::int8_t DvProfile = 0;
  int KeyFrameInterval = 0;
};

struct ZelkAudioStream {
  std::int64_t Index = 0;
  std::string CodecName{};
  std::string Profile{};
  std::string Language{};
  std::int64_t SampleRate = 0;
  std::string Title{};
  std::int64_t BitsPerSample = 0;
  std::int16_t Channels = 0;
  std::string ChannelLayout{};
  std::int64_t Bitrate = 0;
  std::int64_t Duration = 0;
  std::int8_t Forced = 0;
  std::int8_t IsDefault = 0;
};

struct ZelkSubtitleStream {
  std::int64_t Index = 0;
  std::string CodecName{};
  std::string Language{};
  std::int64_t Duration = 0;
  std::string Title{};
  std::int8_t Forced = 0;
  std::int8_t IsDefault = 0;
};

struct ZelkStreamInfo {
  std::vector<ZelkVideoStream> Video{};
  std::vector<ZelkAudioStream> Audio{};
  std::vector<ZelkSubtitleStream> Subtitle{};
};

struct ZelkStreamResult {
  std::string Result{};
  std::string Reqid{};
  nlohmann::json Quality{};  // kept as received
  std::string ContainerFormat{};
  bool IsBluray = false;
  std::optional<ZelkStreamInfo> StreamInfo{};
  int Errno = 0;
  std::string Errmsg{};
};

struct DownloadReq {
  std::string Req{};
  std::string Reqid{};
  std::string PlayLink{};
  std::string File{};
  std::string Range{};
};

OrderedJson ToJson(const DirectLinkInfo& v);
OrderedJson ToJson(const PlayQuality& v);
OrderedJson ToJson(const GetPlayLinkReq& v);
OrderedJson ToJson(const RecordReq& v);
OrderedJson ToJson(const MediaQueryReq& v);
OrderedJson ToJson(const ZelkStreamReq& v);
OrderedJson ToJson(const DownloadReq& v);
// The probe answer as the prober stores and logs it (members in wire order).
OrderedJson ToJson(const ZelkStreamResult& v);

void ReadJson(jsonx::Reader& r, GetPlayLinkResult& v);
void ReadJson(jsonx::Reader& r, QuitRes& v);
void ReadJson(jsonx::Reader& r, ZelkVideoStream& v);
void ReadJson(jsonx::Reader& r, ZelkAudioStream& v);
void ReadJson(jsonx::Reader& r, ZelkSubtitleStream& v);
void ReadJson(jsonx::Reader& r, ZelkStreamInfo& v);
void ReadJson(jsonx::Reader& r, ZelkStreamResult& v);

// A copy of a request or answer fit for the log: every non-empty "header"
// member (cloud-drive credentials) is replaced by "<redacted>".
std::string ForLog(OrderedJson value);

}  // namespace zelk::mediasrv
