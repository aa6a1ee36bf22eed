// own-main
// A hello-world server on the HTTP engine, for comparing the front door's
// figures with the engine's bare ones in the same run (bench/frontdoor_load.sh).
//
//   httpserver_bench <port> [processors [handler-threads]]
//
// Serves POST and GET "/hello" with a small JSON answer until killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "infra/httpserver/server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port> [processors]\n", argv[0]);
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
  router.Add("GET", "/hello", {hello});
  router.Add("POST", "/hello", {hello});
  auto runtime = argc > 3 ? Runtime::Create(static_cast<std::size_t>(processors), std::strtoul(argv[3], nullptr, 10))
                          : Runtime::ForProcessors(processors);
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
