/*
 * Builds a plain-text report from /proc and the worker pool, and serves it over HTTP. The Listener
 * constructor binds the port and starts the serving thread; the destructor stops the serving and
 * then joins. Router and listener sit in one shared block, held by both the owner and the thread.
 */
#include "infra/diag/diag.h"

#include <filesystem>
#include <fstream>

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
  // With an error code, a directory that cannot be opened gives an empty range instead of an
  // exception.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and this read; its line then has an empty name.
    std::getline(comm, name);
    out += "thread " + task.path().filename().string() + "\t" + name + "\n";
  }
  return out;
}

struct Listener::Served {
  httpserver::Router router;  // the listener's connections read it
  // Declared after the router, so it is destroyed before the router it was bound with.
  std::unique_ptr<httpserver::HttpListener> listener;
};

Listener::Listener(std::int64_t port, std::function<void()> onListening,
                   std::function<void(const std::string&)> onError, std::chrono::milliseconds joinBound)
    : served_(std::make_shared<Served>()) {
  auto handler = [](httpserver::Context& c) { c.String(200, Report()); };
  served_->router.Add("GET", "/", {handler});
  served_->router.Add("GET", "/debug", {handler});
  // Loopback only: the page has no login.
  auto listener = httpserver::HttpListener::BindTcp(served_->router, "127.0.0.1", static_cast<int>(port),
                                                    httpserver::Runtime::Create(1, 1));
  // On failure port_ stays 0 and no thread is started.
  if (!listener) {
    if (onError) onError(std::string("listen 127.0.0.1:") + std::to_string(port) + ": " + listener.error().Text());
    return;
  }
  served_->listener = std::move(*listener);
  port_ = served_->listener->Port();
  if (onListening) onListening();
  // The thread holds what it serves: past the bound it is let go with it.
  thread_.emplace("diag", joinBound, [served = served_, onError = std::move(onError)](std::stop_token) {
    // Called on the serving thread, unlike the bind error above, which reaches the constructor's
    // caller directly.
    if (auto s = served->listener->Serve(); !s && onError) onError(s.error().Text());
  });
}

Listener::~Listener() {
  // Must come before the join, which would otherwise wait for a Serve that was not told to end.
  if (served_->listener) served_->listener->Stop();
  if (thread_) (void)thread_->StopAndJoin();
}

}  // namespace zelk::diag
