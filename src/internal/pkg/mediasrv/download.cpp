#include <map>

#include "infra/zlog/zlog.h"
#include "internal/model/model.h"
#include "internal/pkg/mediasrv/forward_headers.h"
#include "internal/pkg/mediasrv/handlers.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/pkg/mediasrv/upstream.h"
#include "internal/util/text.h"

namespace zelk::mediasrv {

namespace {
void AnswerFailure(httpserver::Context& c, const std::string& text) {
  c.JSON(200, model::NewZelkError(-4, text).ToJson());
  c.Abort();
}
}  // namespace

void Download(const std::string& playLink, const std::string& file, const std::string& range, httpserver::Context& c) {
  DownloadReq req{
      .Req = "media.download", .Reqid = util::GenerateGuid(), .PlayLink = playLink, .File = file, .Range = range};
  const OrderedJson body = ToJson(req);
  zlog::Debug("mediasrv request socket : {}", body.dump());
  const Endpoint ep = CurrentEndpoint();
  UpstreamRequest up{.method = "POST",
                     .url = CommandUrl(ep),
                     .unixSocket = ep.streamUrl.empty() ? ep.socketPath : std::string(),
                     .headers = ForwardedHeaders(c.Request()),
                     .body = body.dump(),
                     .noContentType = true};
  auto started = Upstream::Start(std::move(up));
  if (!started) return AnswerFailure(c, started.error().Text());
  auto upstream = std::move(*started);

  // Of a repeated header the client gets the last value only.
  std::map<std::string, std::string> last;
  std::vector<std::string> order;
  for (const auto& [name, value] : upstream->Headers()) {
    if (!RelayableAnswerHeader(name)) continue;
    const std::string key = util::CanonicalHeaderKey(name);
    if (!last.contains(key)) order.push_back(key);
    last[key] = value;
  }
  for (const auto& key : order) c.SetHeader(key, last[key]);
  zlog::Debug("mediasrv request result status code: {}", upstream->Status());
  StreamBody(c, static_cast<int>(upstream->Status()), upstream, [reqid = req.Reqid](const std::string& why) {
    zlog::Error("copy download req({}) stream from mediasvr : {}", reqid, why);
  });
  c.Abort();
}

}  // namespace zelk::mediasrv
