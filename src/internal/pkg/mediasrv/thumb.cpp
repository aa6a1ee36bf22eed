#include "internal/pkg/mediasrv/thumb.h"

#include <fmt/format.h>

#include "infra/zlog/zlog.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/util/text.h"

namespace zelk::mediasrv {
namespace {
AddVideoThumbExtractReq ThumbReq(std::string command, const std::string& file, const std::string& output,
                                 std::int64_t timestamp, const std::string& customType) {
  return AddVideoThumbExtractReq{.Req = std::move(command),
                                 .Reqid = util::GenerateGuid(),
                                 .File = file,
                                 .Output = output,
                                 .Timestamp = timestamp,
                                 .CustomType = customType};
}
}  // namespace

Status AddVideoThumb(const std::string& file, const std::string& output, std::int64_t timestamp,
                     const std::string& customType) {
  MediaTaskResult res;
  auto req = ThumbReq("media.addVideoThumbExtract", file, output, timestamp, customType);
  if (auto s = RequestSocketTimeout(ToJson(req), res, kThumbTimeout); !s) {
    zlog::Error("add video thumb {} error : {}", file, s.error().Text());
    return s;
  }
  zlog::Debug("add video thumb result {}", ToJson(res).dump());
  if (res.Result == "fail") {
    zlog::Error("add video thumb {} failed, {}, {}", file, res.Errno, res.Errmsg);
    return Fail(fmt::format("{} - {}", res.Errno, res.Errmsg));
  }
  return {};
}

Expected<MediaTaskResult> QueryVideoThumb(const std::string& file, const std::string& output, std::int64_t timestamp,
                                          const std::string& customType) {
  MediaTaskResult res;
  auto req = ThumbReq("media.queryVideoThumbExtract", file, output, timestamp, customType);
  if (auto s = RequestSocketTimeout(ToJson(req), res, kThumbTimeout); !s) {
    zlog::Error("query video thumb {} error : {}", file, s.error().Text());
    return Fail(s.error());
  }
  zlog::Debug("query video thumb result {}", ToJson(res).dump());
  return res;
}

Status CancelAllVideoThumb(const std::string& customType) {
  CancelAllReq req{.Req = "media.cancelAllVideoThumbExtract", .Reqid = util::GenerateGuid(), .CustomType = customType};
  MediaTaskResult res;
  if (auto s = RequestSocketTimeout(ToJson(req), res, kThumbTimeout); !s) {
    zlog::Error("cancel all video thumb {} error : {}", customType, s.error().Text());
    return s;
  }
  zlog::Debug("cancel all video thumb result {}", ToJson(res).dump());
  if (res.Result == "fail") {
    zlog::Error("cancel all video thumb {} failed, {}, {}", customType, res.Errno, res.Errmsg);
    return Fail(fmt::format("{} - {}", res.Errno, res.Errmsg));
  }
  return {};
}

}  // namespace zelk::mediasrv
