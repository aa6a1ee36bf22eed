// What the runtime, the connections and the listeners of this package share:
// the runtime's state (its I/O contexts, the handler pool, the connection
// counts) and the start of an accepted connection. Not for other packages.
#pragma once

// Asio's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/httpserver/context.h"
#include "infra/httpserver/router.h"
#include "infra/httpserver/server.h"

namespace zelk::httpserver {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The deadline of what a connection waits on, kept apart from the timer that
// enforces it. A request sets and clears several deadlines (keep-alive, header
// section, answer); moving the timer for each costs a timer-queue update, a
// cancelled wait to run and often a system call. Here setting and clearing
// only record the deadline; the timer is started again only when a deadline
// comes sooner than the time it waits for, and when it fires it either ends
// what is waiting or waits on for the deadline set since. A keep-alive
// connection then moves its timer once in a few seconds, not several times a
// request. Not thread-safe: the connection's I/O thread owns it.
class LazyDeadline {
 public:
  static constexpr Clock::time_point kNone = Clock::time_point::max();
  enum class Fired {
    kIdle,     // nothing waits under a deadline: the timer stays stopped
    kWaitOn,   // the deadline moved later: wait again, for Due()
    kExpired,  // the deadline has passed
  };

  // Sets the deadline; true when the timer must be started for `at` (it waits
  // for nothing, or for a later time).
  bool Set(Clock::time_point at) {
    due_ = at;
    if (waiting_ && timerAt_ <= at) return false;
    waiting_ = true;
    timerAt_ = at;
    return true;
  }
  void Clear() { due_ = kNone; }
  // The timer fired at `now`.
  Fired OnTimer(Clock::time_point now) {
    waiting_ = false;
    if (due_ == kNone) return Fired::kIdle;
    if (due_ > now) {
      waiting_ = true;
      timerAt_ = due_;
      return Fired::kWaitOn;
    }
    return Fired::kExpired;
  }
  // The timer was stopped for good (the connection closes).
  void Stop() {
    waiting_ = false;
    due_ = kNone;
  }
  Clock::time_point Due() const { return due_; }

 private:
  Clock::time_point due_ = kNone;
  Clock::time_point timerAt_{};  // while waiting_: the time the timer waits for
  bool waiting_ = false;
};

// A fixed set of threads taking jobs in order. The queue is bounded by the
// connection cap: a connection has one request in the chain at a time.
// Waking a sleeping thread costs more than a small request takes, so one idle
// worker at a time spins briefly before it sleeps, and a job that finds it
// spinning wakes nobody.
class HandlerPool {
 public:
  HandlerPool(std::size_t threads, std::string name);
  ~HandlerPool() { Stop(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Submit(std::function<void()> job);
  // Runs what is queued, then joins.
  void Stop();
  std::size_t Size() const { return threads_.size(); }

 private:
  void Loop();

  std::mutex mu_;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), readable without the lock
  std::atomic<int> spinning_{0};
  // Guarded by mu_:
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
};

struct Runtime::Impl {
  ServerOptions options;
  // One context per I/O thread: a connection stays on the thread that took
  // it, so its handlers never run at once without a strand (a strand behind
  // the sockets' type-erased executor cost a heap allocation per operation).
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<std::size_t> nextIoc{0};
  std::vector<std::thread> ioThreads;
  // The listeners accept on a thread of their own. An I/O context keeps the
  // record it makes for every socket it ever served for reuse, allocated by
  // the thread that accepts: made there, the records of a flood lie together
  // in that thread's heap instead of each pinning a page of an I/O thread's
  // heap, which could then not be given back after the flood.
  asio::io_context acceptIoc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> acceptWork;
  std::thread acceptThread;
  std::unique_ptr<HandlerPool> handlers;
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> peak{0};  // most open connections since the last trim
  // Set once the I/O threads are gone: blocking waits of handlers give up.
  std::atomic<bool> stopped{false};
  // Closed before the I/O context goes: deliveries of body sources after
  // that are dropped.
  struct Gate {
    std::mutex mu;
    bool open = true;  // guarded by mu
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::size_t maxConnections = 0;

  explicit Impl(std::size_t ioCount) {
    for (std::size_t i = 0; i < ioCount; ++i) {
      iocs.push_back(std::make_unique<asio::io_context>(1));
      work.push_back(asio::make_work_guard(*iocs.back()));
    }
  }
  // The context of the next connection, in turn.
  asio::io_context& NextIoc() { return *iocs[nextIoc.fetch_add(1, std::memory_order_relaxed) % iocs.size()]; }
};

// Serves a connection a listener accepted: made on the socket's own I/O
// thread (see acceptIoc), it runs there until it closes.
void ServeConnection(asio::ip::tcp::socket socket, const Router& router, Listener from, Runtime::Impl& rt);
void ServeConnection(asio::local::stream_protocol::socket socket, const Router& router, Listener from,
                     Runtime::Impl& rt);

}  // namespace zelk::httpserver
