// own-main
// A hello-world server on the HTTP engine, for comparing the front door's
// figures with the engine's bare ones in the same run (bench/frontdoor_load.sh).
//
//   httpserver_bench <port> [processors [inline|pool]]
//
// Serves POST and GET "/hello" with a small JSON answer until killed; the
// route runs on the I/O threads ("inline", the default) or on the handler
// pool ("pool", as routes that may block do).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "infra/httpserver/server.h"
#include "infra/keylock/keylock.h"
#include "infra/workerpool/pool.h"

int main(int argc, char** argv) {
  // The worker pool and the named-lock table the server's packages reach.
  zelk::workerpool::BoundWorkerPool workers(zelk::workerpool::WorkerPoolOptions());
  zelk::keylock::BoundTable namedLocks;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port> [processors [inline|pool]]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const long processors = argc > 2 ? std::atol(argv[2]) : 8;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  using namespace zelk::httpserver;
  Router router;
  Handler hello = [](Context& c) { c.String(200, R"({"code":0,"msg":"","data":{"valid":true}})", "application/json"); };
  const Runs runs = argc > 3 && std::string_view(argv[3]) == "pool" ? Runs::OnPool : Runs::Inline;
  router.Add("GET", "/hello", {hello}, {.bodyLimit = 0, .runs = runs});
  router.Add("POST", "/hello", {hello}, {.bodyLimit = 0, .runs = runs});
  auto runtime = Runtime::ForProcessors(processors);
  auto listener = HttpListener::BindTcp(router, "127.0.0.1", port, runtime);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().Text().c_str());
    return 1;
  }
  std::thread serving([&] { (void)(*listener)->Serve(); });
  std::printf("listening on %d\n", (*listener)->Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*listener)->Stop();
  serving.join();
  return 0;
}
