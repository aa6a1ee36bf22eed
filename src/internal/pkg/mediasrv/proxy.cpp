#include <mutex>

#include "internal/model/model.h"
#include "internal/pkg/mediasrv/forward_headers.h"
#include "internal/pkg/mediasrv/handlers.h"
#include "internal/pkg/mediasrv/proxy_policy.h"
#include "internal/pkg/mediasrv/transport.h"

namespace zelk::mediasrv {
namespace {

// A command is a small JSON object; nothing bigger is read.
constexpr std::size_t kMaxCommandBytes = std::size_t{1} << 20;

std::mutex accessMu;
ProxyAccess access;  // guarded by accessMu

void Answer(httpserver::Context& c, const model::Result& r) {
  c.JSON(200, r.ToJson());
  c.Abort();
}

}  // namespace

void SetProxyAccess(ProxyAccess a) {
  std::lock_guard lock(accessMu);
  access = std::move(a);
}

void Proxy(httpserver::Context& c) {
  auto body = c.Body(kMaxCommandBytes);
  if (!body) return Answer(c, model::NewZelkError(-4, body.error().Text()));
  OrderedJson command = OrderedJson::parse(*body, nullptr, false);
  if (command.is_discarded()) return Answer(c, model::NewZelkError(-4, "the command is not JSON"));

  ProxyAccess a;
  {
    std::lock_guard lock(accessMu);
    a = access;
  }
  ProxyCaller caller;
  caller.admin = a.isAdmin && a.isAdmin(c);
  if (a.mediaPath) caller.mediaPath = [&](const std::string& guid) { return a.mediaPath(c, guid); };
  if (a.mayAccessFile) caller.mayAccessFile = [&](const std::string& path) { return a.mayAccessFile(c, path); };
  auto allowed = AuthorizeProxyCommand(std::move(command), caller);
  if (!allowed) return Answer(c, model::NewZelkError(allowed.error().Code(), allowed.error().Text()));

  nlohmann::json answer;
  if (auto s = RequestWithClientHeaders(*allowed, ForwardedHeaders(c.Request()), answer); !s) {
    return Answer(c, model::NewZelkError(-4, s.error().Text()));
  }
  // An answer that is not an object is a failure, not an empty success.
  if (!answer.is_object()) return Answer(c, model::NewZelkError(-4, "the media service answered no JSON object"));
  Answer(c, model::Success(model::Json(answer)));
}

}  // namespace zelk::mediasrv
