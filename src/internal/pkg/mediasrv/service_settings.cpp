#include "internal/pkg/mediasrv/service_settings.h"

#include <fmt/format.h>

#include "common/bizerror/bizerror.h"
#include "infra/zlog/zlog.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/mediasrv/playback.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/util/text.h"

namespace zelk::mediasrv {

std::optional<GpuInfoRes> GetGpuInfo() {
  MediaQueryReq req{.Req = "media.gpuInfo", .Reqid = util::GenerateGuid(), .File = ""};
  GpuInfoRes res;
  if (auto s = Request(ToJson(req), res); !s) {
    zlog::Error("get gpu info error : {}", s.error().Text());
    return std::nullopt;
  }
  zlog::Debug("{}", ToJson(res).dump());
  if (res.Result == "succ") return res;
  zlog::Error("get gpu info error : {} ", ToJson(res).dump());
  return std::nullopt;
}

std::int64_t SetGpu(SetGpuReq req) {
  req.Req = "media.gpuSetting";
  req.Reqid = util::GenerateGuid();
  MediaSrvRes res;
  if (auto s = Request(ToJson(req), res); !s) {
    zlog::Error("set gpu : {}", s.error().Text());
    return kProbeTransportErrno;
  }
  if (res.Result == "succ") return 0;
  zlog::Error("set gpu : {}", res.Errno);
  return res.Errno;
}

std::optional<CpuInfoReps> GetCpuInfo() {
  RecordReq req{.Req = "media.cpuInfo"};
  CpuInfoReps res;
  if (auto s = RequestSocketTimeout(ToJson(req), res, kShortTimeout); !s) {
    zlog::Error("get cpu info error : {}", s.error().Text());
    return std::nullopt;
  }
  if (res.Errno == kErrnoUnavailable || res.Result != "succ") return std::nullopt;
  return res;
}

Status SetCpu(bool allowDecoding) {
  SetCpuReq req{.Req = "media.cpuSetting", .Reqid = util::GenerateGuid(), .AllowDecoding = allowDecoding};
  MediaSrvRes res;
  if (auto s = RequestSocketTimeout(ToJson(req), res, kShortTimeout); !s) {
    zlog::Error("set cpu error : {}", s.error().Text());
    return s;
  }
  if (res.Errno == kErrnoUnavailable) {
    return Fail(zelkerror::ZelkError{kErrnoUnavailable, "[mediasrv err]: " + res.Result});
  }
  if (res.Result == "succ") return {};
  zlog::Error("set cpu error : {} - {}", res.Errno, res.Result);
  return Fail(fmt::format("{} - {}", res.Errno, res.Result));
}

std::optional<MediasrvConfig> QueryConfig() {
  RecordReq req{.Req = "media.queryConfig", .Reqid = util::GenerateGuid()};
  QueryConfigRes res;
  auto s = Request(ToJson(req), res);
  if (s && res.Result == "succ") return res.Config;
  zlog::Error("mediasrv query config error : {}", s ? res.Errmsg : s.error().Text());
  return std::nullopt;
}

Status SetConfigByPath(const std::string& cacheDir) {
  SetConfigReq req{.Req = "media.setConfig", .Reqid = util::GenerateGuid(), .Config = {cacheDir}};
  const OrderedJson body = ToJson(req);
  auto log = zlog::Entry().WithField("func", "SetConfig").WithField("req", body.dump());
  MediaSrvRes res;
  if (auto s = RequestSocketTimeout(body, res, kShortTimeout); !s) {
    log.Error("set cache dir error : {}", s.error().Text());
    return Fail(bizerror::BizError{kSetConfigTransportCode, s.error().Text()});
  }
  if (res.Result == "succ") return {};
  log.Error("set cache dir error : {} - {}", res.Errno, res.Result);
  return Fail(bizerror::BizError{kSetConfigRefusedCode, fmt::format("{} - {}", res.Errno, res.Result)});
}

std::string GetCacheDir() {
  CacheDirReq req{.Req = "media.getCacheDir", .Reqid = util::GenerateGuid()};
  CacheDirRes res;
  if (auto s = RequestSocketTimeout(ToJson(req), res, kShortTimeout); !s) {
    zlog::Error("get cache dir error : {}", s.error().Text());
    return {};
  }
  if (res.Errno == kErrnoUnavailable) {
    zlog::Error("get cache dir error : {} - {}", res.Errno, res.Errmsg);
    return {};
  }
  if (res.Result == "succ") {
    zlog::Debug("get cache dir success: {}", res.CacheDir);
    return res.CacheDir;
  }
  zlog::Error("get cache dir error : {}", ToJson(res).dump());
  return {};
}

MediaVersionResp GetVersion() {
  RecordReq req{.Req = "media.version"};
  nlohmann::json value;
  MediaVersionResp res;
  if (auto s = RequestSocketTimeout(ToJson(req), value, kShortTimeout); !s) {
    zlog::Error("get media version err: {}", s.error().Text());
    return {};
  }
  MediaVersionResp decoded;
  if (auto s = jsonx::Decode(value, decoded); !s) {
    zlog::Error("get media version err: {}", s.error().Text());
    return {};
  }
  return decoded;
}

}  // namespace zelk::mediasrv
