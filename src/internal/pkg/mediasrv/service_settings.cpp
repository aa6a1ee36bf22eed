/*
 * Sends the media service commands that read or change its own settings, and turns the answers
 * into optionals, statuses, numbers or plain values. No state is kept between calls. Most
 * functions go through Send, which gives either a decoded answer or the error of a failed
 * exchange, so they test for a failed exchange before reading any member. The answer's result, in
 * some functions together with errno 65280, then decides what the caller gets.
 */
#include "internal/pkg/mediasrv/service_settings.h"

#include <fmt/format.h>

#include "common/bizerror/bizerror.h"
#include "infra/zlog/zlog.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/mediasrv/command.h"
#include "internal/pkg/mediasrv/playback.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/util/text.h"

namespace zelk::mediasrv {

std::optional<GpuInfoRes> GetGpuInfo() {
  MediaQueryReq req{.Req = "media.gpuInfo", .Reqid = util::GenerateGuid(), .File = ""};
  auto res = Send<GpuInfoRes>({.what = "get gpu info", .timeout = std::nullopt}, ToJson(req));
  if (!res) return std::nullopt;
  // Logged before the result is judged, so a refused answer leaves its full content in the log
  // too.
  util::LogJson(ToJson(*res));
  if (res->Result == "succ") return std::move(*res);
  zlog::Error("get gpu info error : {} ", ToJson(*res).dump());
  return std::nullopt;
}

std::int64_t SetGpu(SetGpuReq req) {
  req.Req = "media.gpuSetting";
  req.Reqid = util::GenerateGuid();
  auto res = Send<MediaSrvRes>({.what = "set gpu", .timeout = std::nullopt}, ToJson(req));
  // A failed exchange has no errno to pass on, so a fixed non-zero number stands in for it.
  if (!res) return kProbeTransportErrno;
  if (res->Result == "succ") return 0;
  zlog::Error("set gpu : {}", res->Errno);
  return res->Errno;
}

std::optional<CpuInfoReps> GetCpuInfo() {
  RecordReq req{.Req = "media.cpuInfo"};
  auto res = Send<CpuInfoReps>({.what = "get cpu info", .timeout = kShortTimeout}, ToJson(req));
  // The order matters: the short circuit keeps the members from being read when there is no
  // answer.
  if (!res || res->Errno == kErrnoUnavailable || res->Result != "succ") return std::nullopt;
  return std::move(*res);
}

Status SetCpu(bool allowDecoding) {
  SetCpuReq req{.Req = "media.cpuSetting", .Reqid = util::GenerateGuid(), .AllowDecoding = allowDecoding};
  const Command c{.what = "set cpu", .timeout = kShortTimeout};
  auto res = Send<MediaSrvRes>(c, ToJson(req));
  if (!res) return Fail(res.error());
  // Tested before the result, so that this case keeps its own error type and number, which callers
  // can tell from an ordinary refusal.
  if (res->Errno == kErrnoUnavailable) {
    return Fail(zelkerror::ZelkError{kErrnoUnavailable, "[mediasrv err]: " + res->Result});
  }
  if (Accepted(c, res->Result)) return {};
  // This answer has no errmsg: the refusal carries the result text.
  return Refuse(c, res->Errno, res->Result);
}

std::optional<MediasrvConfig> QueryConfig() {
  RecordReq req{.Req = "media.queryConfig", .Reqid = util::GenerateGuid()};
  QueryConfigRes res;
  auto s = Request(ToJson(req), res);
  if (s && res.Result == "succ") return res.Config;
  // When the exchange failed, res may hold nothing of use, so the text comes from the status
  // instead.
  zlog::Error("mediasrv query config error : {}", s ? res.Errmsg : s.error().Text());
  return std::nullopt;
}

Status SetConfigByPath(const std::string& cacheDir) {
  SetConfigReq req{.Req = "media.setConfig", .Reqid = util::GenerateGuid(), .Config = {cacheDir}};
  // Built once, so that the request in the log entry is the very one that is sent.
  const OrderedJson body = ToJson(req);
  const Command c{.what = "set cache dir",
                  .timeout = kShortTimeout,
                  .log = zlog::Entry().WithField("func", "SetConfig").WithField("req", body.dump())};
  auto res = Send<MediaSrvRes>(c, body);
  if (!res) return Fail(bizerror::BizError{kSetConfigTransportCode, res.error().Text()});
  if (Accepted(c, res->Result)) return {};
  // Only the text of Refuse's error survives; the code becomes -5002. Errno 7 with result "fail"
  // reads "7 - fail".
  return Fail(bizerror::BizError{kSetConfigRefusedCode, Refuse(c, res->Errno, res->Result).error().Text()});
}

std::string GetCacheDir() {
  CacheDirReq req{.Req = "media.getCacheDir", .Reqid = util::GenerateGuid()};
  const Command c{.what = "get cache dir", .timeout = kShortTimeout};
  auto res = Send<CacheDirRes>(c, ToJson(req));
  if (!res) return {};
  // Comes before the result is looked at, so this errno gives an empty directory even beside
  // "succ". Refuse's returned error is dropped because the function has no way to report it.
  if (res->Errno == kErrnoUnavailable) {
    (void)Refuse(c, res->Errno, res->Errmsg);
    return {};
  }
  if (Accepted(c, res->Result)) {
    zlog::Debug("get cache dir success: {}", res->CacheDir);
    return res->CacheDir;
  }
  zlog::Error("get cache dir error : {}", ToJson(*res).dump());
  return {};
}

MediaVersionResp GetVersion() {
  RecordReq req{.Req = "media.version"};
  nlohmann::json value;
  MediaVersionResp res;
  // This call yields raw JSON, so the exchange and the decoding can fail separately, and each has
  // its own log line.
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
