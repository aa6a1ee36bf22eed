// Records of the background-work and settings commands of the media service:
// subtitle extraction and conversion, frame thumbnails, transcoding tasks,
// GPU and CPU settings, cache directory and version. Nothing is omitted from
// a request unless a member's comment says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/mediasrv/play_records.h"

namespace zelk::mediasrv {

struct SubtitleOutputFile {
  std::int64_t Index = 0;  // embedded subtitle stream of the file
  std::string Filename{};  // file to write
  std::string Guid{};      // the caller's identifier of the subtitle
};

// "media.getMultiSubtitle" and "media.cancelSubtitleExtract".
struct BatchExtraSubtitleReq {
  std::string Req{};
  std::string Reqid{};
  std::string File{};
  std::vector<SubtitleOutputFile> Output{};
};

// "media.transcodeSubtitle".
struct ExtractSubtitleReq {
  std::string Req{};
  std::string Reqid{};
  std::string File{};
  std::int64_t SubtitleIndex = 0;
  std::string Output{};
};

// "media.addSubtitleExtract" and "media.querySubtitleExtract".
struct AddSubtitleExtractReq {
  std::string Req{};
  std::string Reqid{};
  std::string CustomType{};
  std::string File{};
  std::vector<SubtitleOutputFile> Output{};
};

// "media.cancelAllSubtitleExtract" and "media.cancelAllVideoThumbExtract".
struct CancelAllReq {
  std::string Req{};
  std::string Reqid{};
  std::string CustomType{};
};
using CancelAllSubtitleExtractReq = CancelAllReq;
using CancelAllVideoThumbExtractReq = CancelAllReq;

// "media.addVideoThumbExtract" and "media.queryVideoThumbExtract".
struct AddVideoThumbExtractReq {
  std::string Req{};
  std::string Reqid{};
  std::string File{};
  std::string Output{};
  std::int64_t Timestamp = 0;
  std::string CustomType{};
};

// The three transcoding commands.
struct TranscodingTaskReq {
  std::string Req{};
  std::string Reqid{};
  std::string File{};
  std::string Resolution{};
  std::string Output{};
  bool IsDirectLink = false;
  std::optional<mediasrv::DirectLinkInfo> DirectLinkInfo{};  // omitted when none
};

struct MediaTaskResult {
  std::string Result{};  // "succ", "fail" or another text while running
  std::int64_t Percent = 0;
  std::string Reqid{};
  int Errno = 0;
  std::string Errmsg{};
};

struct GpuInfo {
  std::int64_t Sequence = 0;
  std::string Model{};
};

struct GpuInfoRes {
  std::string Result{};
  std::string Reqid{};
  std::vector<GpuInfo> Gpu{};
  bool Enable = false;
  std::int64_t SelectedSequence = 0;
};

struct SetGpuReq {
  std::string Req{};
  std::string Reqid{};
  std::int64_t Sequence = 0;  // omitted when 0
  bool Enable = false;
};

// Answer of "media.gpuSetting", "media.cpuSetting" and "media.setConfig".
struct MediaSrvRes {
  std::string Result{};
  std::string Reqid{};
  int Errno = 0;
};

struct CpuInfo {
  bool AllowDecoding = false;
};

struct CpuInfoReps {
  int Errno = 0;
  std::string Errmsg{};
  std::string Result{};
  std::string Reqid{};
  CpuInfo Cpu{};
};

struct SetCpuReq {
  std::string Req{};
  std::string Reqid{};
  bool AllowDecoding = false;
};

struct MediasrvConfig {
  std::string CacheDir{};
};

struct QueryConfigRes {
  std::string Result{};
  std::string Reqid{};
  MediasrvConfig Config{};
  int Errno = 0;
  std::string Errmsg{};
};

struct SetConfigReq {
  std::string Req{};
  std::string Reqid{};
  MediasrvConfig Config{};
};

struct CacheDirReq {
  std::string Req{};
  std::string Reqid{};
};

struct CacheDirRes {
  int Errno = 0;
  std::string Errmsg{};
  std::string Result{};
  std::string CacheDir{};
};

struct Version {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;
};

struct MediaVersionResp {
  int Errno = 0;
  std::string Errmsg{};
  std::string Result{};
  mediasrv::Version Version{};
};

OrderedJson ToJson(const SubtitleOutputFile& v);
OrderedJson ToJson(const BatchExtraSubtitleReq& v);
OrderedJson ToJson(const ExtractSubtitleReq& v);
OrderedJson ToJson(const AddSubtitleExtractReq& v);
OrderedJson ToJson(const CancelAllReq& v);
OrderedJson ToJson(const AddVideoThumbExtractReq& v);
OrderedJson ToJson(const TranscodingTaskReq& v);
OrderedJson ToJson(const SetGpuReq& v);
OrderedJson ToJson(const SetCpuReq& v);
OrderedJson ToJson(const SetConfigReq& v);
OrderedJson ToJson(const CacheDirReq& v);
// Answers, for the debug log.
OrderedJson ToJson(const MediaTaskResult& v);
OrderedJson ToJson(const GpuInfoRes& v);
OrderedJson ToJson(const CacheDirRes& v);

void ReadJson(jsonx::Reader& r, MediaTaskResult& v);
void ReadJson(jsonx::Reader& r, GpuInfo& v);
void ReadJson(jsonx::Reader& r, GpuInfoRes& v);
void ReadJson(jsonx::Reader& r, MediaSrvRes& v);
void ReadJson(jsonx::Reader& r, CpuInfo& v);
void ReadJson(jsonx::Reader& r, CpuInfoReps& v);
void ReadJson(jsonx::Reader& r, MediasrvConfig& v);
void ReadJson(jsonx::Reader& r, QueryConfigRes& v);
void ReadJson(jsonx::Reader& r, CacheDirRes& v);
void ReadJson(jsonx::Reader& r, Version& v);
void ReadJson(jsonx::Reader& r, MediaVersionResp& v);

}  // namespace zelk::mediasrv
