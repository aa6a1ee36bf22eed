// The diagnostic listener: a plain-text page of the process's threads,
// memory and pool sizes, on loopback only (it has no login).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "infra/workerpool/owned_thread.h"

namespace zelk::diag {

// The report served at "/debug" (and "/").
std::string Report();

// Serves the report on 127.0.0.1 from a thread of its own until it goes; its
// owner keeps it for as long as the page is served.
class Listener {
 public:
  // Binds `port` (0: a free one); `onListening` runs once it is bound,
  // `onError` when binding or serving fails (serving then ends; nothing else
  // is affected).
  Listener(std::int64_t port, std::function<void()> onListening, std::function<void(const std::string&)> onError,
           std::chrono::milliseconds joinBound = std::chrono::seconds(3));
  // Stops serving and joins the thread, waiting at most the bound.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port bound; 0 when binding failed.
  int Port() const { return port_; }

 private:
  struct Served;
  std::shared_ptr<Served> served_;  // shared with the serving thread
  int port_ = 0;
  std::optional<workerpool::OwnedThread> thread_;
};

}  // namespace zelk::diag
