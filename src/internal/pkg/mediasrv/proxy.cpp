/*
 * Passes a client's JSON command to the media service and returns the answer in the program's own
 * result envelope. Proxy works in two stages: on the handler thread it reads, parses and
 * authorises the command and answers at once if a step fails; then it gives the request and its
 * callbacks to Relay, and the final JSON is built on the relay thread. Failures in both stages go
 * out as HTTP 200 with an error result, so a client has to read the body to notice them.
 */
#include "infra/jsonx/jsonx.h"
#include "infra/zlog/zlog.h"
#include "internal/model/model.h"
#include "internal/pkg/mediasrv/forward_headers.h"
#include "internal/pkg/mediasrv/handlers.h"
#include "internal/pkg/mediasrv/proxy_policy.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/pkg/mediasrv/upstream.h"

namespace zelk::mediasrv {
namespace {

// A command is a small JSON object; nothing bigger is read.
constexpr std::size_t kMaxCommandBytes = std::size_t{1} << 20;

// The answer as Context::JSON writes it, for answers made on the relay thread.
void WriteJson(const model::Result& r, httpserver::Head& to, std::string& out) {
  to.status = 200;
  to.headers.emplace("Content-Type", "application/json; charset=utf-8");
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default one would throw inside the
  // relay callback.
  out = r.ToJson().dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void Answer(httpserver::Context& c, const model::Result& r) {
  c.JSON(200, r.ToJson());
  c.Abort();
}

}  // namespace

void Proxy(httpserver::Context& c, const ProxyAccess& a) {
  auto body = c.Body(kMaxCommandBytes);
  if (!body) return Answer(c, model::NewZelkError(-4, body.error().Text()));
  auto parsed = jsonx::ParseClient<OrderedJson>(*body);
  if (!parsed) return Answer(c, model::NewZelkError(-4, "the command is not JSON"));
  OrderedJson command = std::move(*parsed);

  ProxyCaller caller;
  caller.admin = a.isAdmin && a.isAdmin(c);
  // The wrappers hold c and a by reference, which works because AuthorizeProxyCommand calls them
  // before it returns. An unset callback must stay unset: the policy tests for that and refuses,
  // whereas a wrapper around it would pass the test and throw when called.
  if (a.mediaPath) caller.mediaPath = [&](const std::string& guid) { return a.mediaPath(c, guid); };
  if (a.mayAccessFile) caller.mayAccessFile = [&](const std::string& path) { return a.mayAccessFile(c, path); };
  caller.handOver = a.handOver;
  auto allowed = AuthorizeProxyCommand(std::move(command), caller);
  if (!allowed) return Answer(c, model::NewZelkError(allowed.error().Code(), allowed.error().Text()));

  // The command goes out from the relay thread; no handler thread waits for it.
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8; the client then gets -4 and nothing is
    // sent.
    text = allowed->dump();
  } catch (const nlohmann::json::exception& e) {
    return Answer(c, model::NewZelkError(-4, std::string("json: ") + e.what()));
  }
  const Endpoint ep = CurrentEndpoint();
  const auto req = allowed->find("req");
  const std::string name = req != allowed->end() && req->is_string() ? req->get<std::string>() : "";
  UpstreamRequest up{.method = "POST",
                     .url = CommandUrl(ep),
                     .unixSocket = ep.streamUrl.empty() ? ep.socketPath : std::string(),
                     .headers = ForwardedHeaders(c.Request()),
                     .body = std::move(text)};
  up.headers["Content-Type"] = "application/json";
  up.totalTimeout = EffectiveTimeout(name, ep.streamUrl.empty() ? kUntimedSocketTimeout : kStreamUrlTimeout);
  RelayAnswer answer;
  // The callback owns a copy of the URL because up is moved into Relay before an answer arrives.
  answer.collect = [url = up.url](const UpstreamHead& from, std::string body, httpserver::Head& to, std::string& out) {
    nlohmann::json value;
    const auto s =
        util::GetHTTPResponse(util::HttpResponse{.status = from.status, .body = std::move(body)}, url, value);
    // For example, an answer of [1] becomes error -4, while {} is an object and becomes a success.
    model::Result r = !s ? model::NewZelkError(-4, s.error().Text())
                      // An answer that is not an object is a failure, not an empty success.
                      : !value.is_object() ? model::NewZelkError(-4, "the media service answered no JSON object")
                                           : model::Success(model::Json(value));
    WriteJson(r, to, out);
  };
  answer.collectLimit = util::kMaxAnswerBytes;
  answer.failed = [](const std::string& why, httpserver::Head& to, std::string& out) {
    zlog::Error("request error : {}", why);
    WriteJson(model::NewZelkError(-4, why), to, out);
  };
  Relay(c, std::move(up), std::move(answer));
  c.Abort();
}

}  // namespace zelk::mediasrv
