#include "infra/diag/diag.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "infra/httpserver/server.h"
#include "infra/workerpool/pool.h"

namespace zelk::diag {

std::string Report() {
  std::string out;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS") || line.starts_with("VmHWM") || line.starts_with("Threads")) out += line + "\n";
  }
  auto& pool = workerpool::WorkerPool();
  out += "workerPool.threads:\t" + std::to_string(pool.LiveThreads()) + "\n";
  out += "workerPool.running:\t" + std::to_string(pool.Running()) + "\n";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out += "thread " + task.path().filename().string() + "\t" + name + "\n";
  }
  return out;
}

void Start(std::int64_t port, std::function<void()> onListening, std::function<void(const std::string&)> onError) {
  std::thread([port, onListening = std::move(onListening), onError = std::move(onError)] {
    workerpool::SetThreadName("diag");
    httpserver::Router router;
    auto handler = [](httpserver::Context& c) { c.String(200, Report()); };
    router.Add("GET", "/", {handler});
    router.Add("GET", "/debug", {handler});
    // Loopback only: the page has no login.
    auto listener = httpserver::HttpListener::BindTcp(router, "127.0.0.1", static_cast<int>(port),
                                                      httpserver::Runtime::Create(1, 1));
    if (!listener) {
      if (onError) onError(std::string("listen 127.0.0.1:") + std::to_string(port) + ": " + listener.error().Text());
      return;
    }
    if (onListening) onListening();
    if (auto s = (*listener)->Serve(); !s && onError) onError(s.error().Text());
  }).detach();
}

}  // namespace zelk::diag
