/*
 * Turns a client's download into a "media.download" command and hands the exchange to Relay
 * together with callbacks for its possible outcomes. One shapes the answer's head, one writes the
 * JSON error when there is no answer, and one logs a copy that breaks off. Relay may finish after
 * this function has returned, so the callbacks own what they need and capture no local by
 * reference.
 */
#include "infra/zlog/zlog.h"
#include "internal/model/model.h"
#include "internal/pkg/mediasrv/forward_headers.h"
#include "internal/pkg/mediasrv/handlers.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/pkg/mediasrv/upstream.h"
#include "internal/util/text.h"

namespace zelk::mediasrv {

void Download(const std::string& playLink, const std::string& file, const std::string& range, httpserver::Context& c) {
  DownloadReq req{
      .Req = "media.download", .Reqid = util::GenerateGuid(), .PlayLink = playLink, .File = file, .Range = range};
  const OrderedJson body = ToJson(req);
  zlog::Debug("mediasrv request socket : {}", body.dump());
  const Endpoint ep = CurrentEndpoint();
  // The socket path is filled in only while no stream URL is set; with one, it stays empty and the
  // URL alone decides where the request goes.
  UpstreamRequest up{.method = "POST",
                     .url = CommandUrl(ep),
                     .unixSocket = ep.streamUrl.empty() ? ep.socketPath : std::string(),
                     .headers = ForwardedHeaders(c.Request()),
                     .body = body.dump(),
                     .noContentType = true};
  RelayAnswer answer;
  answer.shape = [](const UpstreamHead& from, httpserver::Head& to) {
    zlog::Debug("mediasrv request result status code: {}", from.status);
    to.status = static_cast<int>(from.status);
    // Of a repeated header the client gets the last value only.
    for (const auto& [name, value] : from.headers) {
      if (!RelayableAnswerHeader(name)) continue;
      const std::string key = util::CanonicalHeaderKey(name);
      // emplace does not overwrite, so the earlier value has to be erased first. The canonical key
      // makes "etag" and "ETag" the same entry: values 1 and then 2 leave 2.
      to.headers.erase(key);
      to.headers.emplace(key, value);
    }
    // The loop has skipped Content-Type as not relayable, so it is added here, and only when the
    // service sent one.
    if (auto type = from.ContentType(); !type.empty()) to.headers.emplace("Content-Type", type);
  };
  answer.failed = [](const std::string& why, httpserver::Head& to, std::string& out) {
    to.status = 200;
    to.headers.emplace("Content-Type", "application/json; charset=utf-8");
    // The reason may contain bytes that are not valid UTF-8. With the replace handler they become
    // replacement characters; the default handler would throw inside the callback.
    out = model::NewZelkError(-4, why).ToJson().dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  };
  // The id is copied into the callback because req is gone by the time a copy can fail.
  answer.copyFailed = [reqid = req.Reqid](const std::string& why) {
    zlog::Error("copy download req({}) stream from mediasvr : {}", reqid, why);
  };
  Relay(c, std::move(up), std::move(answer));
  c.Abort();
}

}  // namespace zelk::mediasrv
