// The API's front door without the network: the signed, logged-in route
// "/v/api/v1/user/status/check" run through its whole chain (CORS, recovery,
// signature check, login check with its activity record and last-access
// note, the handler) on the calling threads, as the engine runs it on its I/O
// threads. The figure is CPU time per request, which a busy machine disturbs
// far less than a throughput over loopback; "writer_ns" is the activity
// writer's CPU time per request, spent on its own thread.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "bench_catalogue.h"
#include "infra/apisigner/apisigner.h"
#include "infra/clock/clock.h"
#include "infra/httpserver/context.h"
#include "infra/httpserver/router.h"
#include "infra/middleware/sign.h"
#include "internal/handler/last_access.h"
#include "internal/service/activity/activity.h"
#include "internal/storage/storage.h"
#include "internal/storage/user.h"
#include "internal/web/route.h"

namespace {

using namespace zelk;

constexpr const char* kKey = "11111111-2222-3333-4444-555555555555";
constexpr const char* kSalt = "BenchSaltOfThirtyCharacters012";
constexpr const char* kRoute = "/v/api/v1/user/status/check";

// CPU time of the activity writer's thread so far, in nanoseconds.
std::int64_t WriterCpuNs() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "RunActivity") continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised name: state is the 3rd; utime and stime the 14th and 15th.
    std::size_t pos = text.rfind(')');
    long long utime = 0, stime = 0;
    if (pos != std::string::npos &&
        std::sscanf(text.c_str() + pos + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime) ==
            2) {
      return (utime + stime) * 1'000'000'000LL / ::sysconf(_SC_CLK_TCK);
    }
  }
  return 0;
}

struct FrontDoor {
  std::filesystem::path dir;
  std::unique_ptr<zelkcache::BoundProcessCache> processCache;
  httpserver::Router router;
  std::optional<handler::LastAccessWriter> lastAccess;
  httpserver::Request request;

  FrontDoor() {
    char tmpl[] = "/tmp/zelk-web-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    processCache = benchkit::OpenServerState(dir);
    middleware::SetSignSettings(
        {.enabled = true, .frontendKey = kKey, .frontendSalt = kSalt, .ageWindow = std::chrono::minutes(10)});
    lastAccess.emplace();
    if (!storage::CreateUser(storage::User{.Guid = "0123456789abcdef0123456789abcdef",
                                           .Username = "bench",
                                           .IsAdmin = 1,
                                           .MediaPermission = 2,
                                           .Status = storage::UserStatusActive})) {
      std::abort();
    }
    const std::string token = "fedcba9876543210fedcba9876543210";
    if (!activity::CreateUseToken(
            activity::UserToken{.Token = token, .UserGuid = "0123456789abcdef0123456789abcdef", .Status = 1})) {
      std::abort();
    }
    web::RegisterSessionRoutes(web::RegisterBaseRoutes(router, dir.string()));

    const std::int64_t ts = clock::NowMillis();
    const apisigner::RequestView view{"POST", kRoute, ""};
    const std::string sign = apisigner::Sign(kSalt, kRoute, 123456, ts, apisigner::ParamDigest(view, true), kKey);
    request.method = "POST";
    request.target = kRoute;
    request.path = kRoute;
    request.remoteAddr = "127.0.0.1";
    request.headers.emplace("Host", "127.0.0.1:18005");
    request.headers.emplace("authx", fmt::format("nonce=123456&timestamp={}&sign={}", ts, sign));
    request.headers.emplace("Authorization", token);
    // The first request reads the token and its user; later ones find them cached.
    if (Serve(false) != 200) std::abort();
  }

  ~FrontDoor() {
    lastAccess.reset();
    activity::Close();
    storage::Close();
    std::filesystem::remove_all(dir);
  }

  int Serve(bool onIoThread) {
    httpserver::Request req = request;
    httpserver::Response res;
    httpserver::Context ctx(req, res, httpserver::Listener::Tcp);
    if (onIoThread) ctx.MarkOnIoThread();
    router.Dispatch(ctx);
    return ctx.WantsPool() ? -1 : res.status;
  }
};

FrontDoor& Door() {
  static FrontDoor door;
  return door;
}

void BM_SignedLoggedInRoute(benchmark::State& state) {
  FrontDoor& door = Door();
  const std::int64_t writerBefore = state.thread_index() == 0 ? WriterCpuNs() : 0;
  int failed = 0;
  for (auto _ : state) {
    if (door.Serve(true) != 200) ++failed;
  }
  if (failed) state.SkipWithError("a request was not answered 200 on the I/O thread");
  if (state.thread_index() == 0) {
    // Let the writer finish what this run queued before reading its time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double requests = static_cast<double>(state.iterations()) * state.threads();
    state.counters["writer_ns"] = static_cast<double>(WriterCpuNs() - writerBefore) / requests;
  }
}
BENCHMARK(BM_SignedLoggedInRoute)->Threads(1)->Threads(4)->MinTime(2.0);

}  // namespace
