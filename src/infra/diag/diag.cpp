#include "infra/diag/diag.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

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
    httplib::Server server;
    auto handler = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(Report(), "text/plain; charset=utf-8");
    };
    server.Get("/", handler);
    server.Get("/debug", handler);
    if (!server.bind_to_port("127.0.0.1", static_cast<int>(port))) {
      if (onError) onError(std::string("listen 127.0.0.1:") + std::to_string(port) + ": " + std::strerror(errno));
      return;
    }
    if (onListening) onListening();
    if (!server.listen_after_bind() && onError) onError("serve failed");
  }).detach();
}

}  // namespace zelk::diag
