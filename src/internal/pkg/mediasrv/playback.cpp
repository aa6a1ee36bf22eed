#include "internal/pkg/mediasrv/playback.h"

#include <fmt/format.h>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/pkg/mediasrv/forward_headers.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/util/text.h"

namespace zelk::mediasrv {
namespace {

// A disc folder or disc image is played directly from its structure.
constexpr std::int64_t kMediaTypeDisc = 2;

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock::Default().Now().time_since_epoch()).count();
}

}  // namespace

GetPlayLinkResult GetPlayLinkV2(const httpserver::Context& client, GetPlayLinkReq req) {
  req.Req = "media.getPlayLink";
  req.Reqid = util::GenerateGuid();
  const OrderedJson body = ToJson(req);
  zlog::Debug("mediasrv get play link params {}", ForLog(body));
  nlohmann::json value;
  GetPlayLinkResult result;
  if (!RequestWithHeaders(body, ForwardedHeaders(client.Request()), value, kPlayLinkTimeout)) return result;
  GetPlayLinkResult decoded;
  if (jsonx::Decode(value, decoded)) result = std::move(decoded);
  return result;
}

Status Record(const std::string& playLink, const std::string& newUrl, const std::string& header,
              std::int64_t mediaType) {
  RecordReq req{.Req = "media.record",
                .Reqid = "",
                .IsDirect = mediaType == kMediaTypeDisc,
                .PlayLink = playLink,
                .Timestamp = NowSeconds(),
                .NewUrl = newUrl,
                .Header = header};
  nlohmann::json ignored;
  if (auto s = RequestSocketTimeout(ToJson(req), ignored, kRecordTimeout); !s) {
    zlog::Error("record mediasrv error : {}", s.error().Text());
    return s;
  }
  return {};
}

Status Quit(const std::string& playLink, std::int64_t mediaType) {
  RecordReq req{.Req = "media.quit",
                .Reqid = "",
                .IsDirect = mediaType == kMediaTypeDisc,
                .PlayLink = playLink,
                .Timestamp = NowSeconds()};
  auto log = zlog::Entry().WithField("playLink", playLink).WithField("mediaType", mediaType);
  QuitRes res;
  if (auto s = Request(ToJson(req), res); !s) {
    log.Error("quit mediasrv error : {}", s.error().Text());
    return s;
  }
  if (res.Result == "succ") return {};
  log.Error("quit mediasrv error : {} - {}", res.Errno, res.Errmsg);
  return Fail(fmt::format("errno {} errmsg {}", res.Errno, res.Errmsg));
}

std::optional<nlohmann::json> QueryMedia(const std::string& file) {
  MediaQueryReq req{.Req = "media.query", .Reqid = util::GenerateGuid(), .File = file};
  const OrderedJson body = ToJson(req);
  zlog::Debug("mediasrv query media params {}", body.dump());
  nlohmann::json answer;
  if (!Request(body, answer) || !answer.is_object()) return std::nullopt;
  return answer;
}

StreamsAnswer GetStreamsByPath(const ZelkStreamReq& req) {
  const OrderedJson body = ToJson(req);
  auto log = zlog::Entry().WithField("req", ForLog(body)).WithField("func", "GetStreamsByPath");
  log.Debug("start");
  ZelkStreamResult res;
  if (auto s = Request(body, res); !s) {
    log.Error("get file stream error : {}", s.error().Text());
    return {std::nullopt, kProbeTransportErrno};
  }
  if (res.Result != "succ") {
    log.Error("get file stream not succ : {}", ForLog(ToJson(res)));
    return {std::nullopt, res.Errno};
  }
  return {std::move(res), 0};
}

}  // namespace zelk::mediasrv
