/*
 * Turns playback calls into JSON commands for the media service, and its answers into values
 * callers can branch on. A request record is filled here, or by the caller for the probe, then
 * written with ToJson and sent through the shared transport or command helpers. The "req" text
 * selects the command, so one RecordReq serves both recording and quitting. No state is kept
 * between calls, and a failure comes back in the return value as an empty result, an error or an
 * error number.
 */
#include "internal/pkg/mediasrv/playback.h"

#include <fmt/format.h>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/pkg/mediasrv/command.h"
#include "internal/pkg/mediasrv/forward_headers.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/util/text.h"

namespace zelk::mediasrv {
namespace {

// A disc folder or disc image is played directly from its structure.
constexpr std::int64_t kMediaTypeDisc = 2;

// The cast cuts off fractions, so a clock 5.9 s past its epoch gives 5.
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
  // Decoding fills a second record so that a failed decode cannot leave stray members in what the
  // caller gets; Result then stays empty, as after a failed exchange.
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
  if (auto s = Exchange({.what = "record mediasrv", .timeout = kRecordTimeout}, ToJson(req)); !s)
    return Fail(s.error());
  return {};
}

Status Quit(const std::string& playLink, std::int64_t mediaType) {
  RecordReq req{.Req = "media.quit",
                .Reqid = "",
                .IsDirect = mediaType == kMediaTypeDisc,
                .PlayLink = playLink,
                .Timestamp = NowSeconds()};
  const Command c{.what = "quit mediasrv",
                  .timeout = std::nullopt,
                  .log = zlog::Entry().WithField("playLink", playLink).WithField("mediaType", mediaType),
                  .refusedError = "errno {} errmsg {}"};
  if (auto res = RunCommand<QuitRes>(c, ToJson(req)); !res) return Fail(res.error());
  return {};
}

std::optional<nlohmann::json> QueryMedia(const std::string& file) {
  MediaQueryReq req{.Req = "media.query", .Reqid = util::GenerateGuid(), .File = file};
  const OrderedJson body = ToJson(req);
  zlog::Debug("mediasrv query media params {}", body.dump());
  nlohmann::json answer;
  // An array, string or null answer counts as a failed exchange, so callers can look up members
  // without a type check.
  if (!Request(body, answer) || !answer.is_object()) return std::nullopt;
  return answer;
}

StreamsAnswer GetStreamsByPath(const ZelkStreamReq& req) {
  const OrderedJson body = ToJson(req);
  const Command c{.what = "get file stream",
                  .timeout = std::nullopt,
                  .log = zlog::Entry().WithField("req", ForLog(body)).WithField("func", "GetStreamsByPath")};
  c.log.Debug("start");
  auto res = Send<ZelkStreamResult>(c, body);
  if (!res) return {std::nullopt, kProbeTransportErrno};
  // A refused answer keeps its errno, while its body goes only to the log. That errno may be 0, so
  // success is told by result, not by errNo.
  if (!Accepted(c, res->Result)) {
    c.log.Error("get file stream not succ : {}", ForLog(ToJson(*res)));
    return {std::nullopt, res->Errno};
  }
  return {std::move(*res), 0};
}

}  // namespace zelk::mediasrv
