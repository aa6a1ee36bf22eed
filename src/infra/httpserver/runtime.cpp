// The threads that serve the listeners: the I/O threads, the accept thread
// and the handler pool.
// Asio's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "infra/httpserver/server_internal.h"
#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"

namespace zelk::httpserver {

namespace beast = boost::beast;

HandlerPool::HandlerPool(std::size_t threads, std::string name) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name] {
      workerpool::SetThreadName(name);
      Loop();
    });
  }
}

void HandlerPool::Submit(std::function<void()> job) {
  std::size_t queued;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    queued = jobs_.size();
    queued_.store(queued, std::memory_order_relaxed);
  }
  if (queued > 1 || spinning_.load() == 0) cv_.notify_one();
}

void HandlerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void HandlerPool::Loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      if (jobs_.empty() && !stopping_ && spinning_.fetch_add(1) == 0) {
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) {
        }
        lock.lock();
        spinning_.fetch_sub(1);
      } else if (jobs_.empty() && !stopping_) {
        spinning_.fetch_sub(1);
      }
      // The queue is looked at under the lock after spinning: no job is missed.
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      // A job left behind while a spinner took this one gets a worker too.
      if (!jobs_.empty()) cv_.notify_one();
    }
    workerpool::RunGuarded("http handler", job);
  }
}

namespace {

std::size_t ConnectionsForDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 10000;
  // The rest stays for files, databases and outgoing connections.
  const auto limit = static_cast<std::size_t>(rl.rlim_cur);
  return std::max<std::size_t>(16, std::min(limit * 3 / 4, limit - std::min<std::size_t>(limit / 2, 256)));
}

// After a flood of connections has gone, the allocator keeps their memory
// unless asked to give it back. Even a few dozen busy keep-alive clients
// leave megabytes behind in the threads' arenas.
constexpr std::size_t kTrimAfterDrop = 32;

asio::awaitable<void> TrimAfterFloods(Runtime::Impl* rt) {
  asio::steady_timer timer(*rt->iocs.front());
  for (;;) {
    timer.expires_after(std::chrono::seconds(10));
    beast::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::size_t open = rt->open.load();
    if (rt->peak.exchange(open) >= open + kTrimAfterDrop) ::malloc_trim(0);
  }
}

// A thread running `ioc` until it stops.
std::thread RunContext(asio::io_context& ioc, std::string name) {
  return std::thread([&ioc, name = std::move(name)] {
    workerpool::SetThreadName(name);
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {
        // A connection's failure must not take the thread with it.
        zlog::Error("handle({}) recover error : {}", name, workerpool::DescribeCurrentException());
      }
    }
  });
}

}  // namespace

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<Runtime> Runtime::Create(std::size_t ioThreads, std::size_t handlerThreads, ServerOptions options) {
  ioThreads = std::max<std::size_t>(1, ioThreads);
  handlerThreads = std::max<std::size_t>(1, handlerThreads);
  auto impl = std::make_unique<Impl>(ioThreads);
  impl->options = options;
  impl->maxConnections = options.maxConnections ? options.maxConnections : ConnectionsForDescriptorLimit();
  impl->acceptWork.emplace(impl->acceptIoc.get_executor());
  impl->acceptThread = RunContext(impl->acceptIoc, "http-accept");
  impl->handlers = std::make_unique<HandlerPool>(handlerThreads, "http-handler");
  // After a flood of connections has gone, the allocator keeps their memory
  // unless asked to give it back.
  asio::co_spawn(*impl->iocs.front(), TrimAfterFloods(impl.get()), asio::detached);
  for (auto& ioc : impl->iocs) impl->ioThreads.push_back(RunContext(*ioc, "http-io"));
  return std::shared_ptr<Runtime>(new Runtime(std::move(impl)));
}

std::shared_ptr<Runtime> Runtime::ForProcessors(std::int64_t processors, ServerOptions options) {
  // Measured on 8 shared cores: more threads than this lose more to waking
  // each other than they gain; blocked handlers are what the pool is for.
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(1, processors));
  return Create(std::max<std::size_t>(1, n / 2), n, options);
}

Runtime::~Runtime() {
  impl_->acceptWork.reset();
  impl_->acceptIoc.stop();
  impl_->acceptThread.join();
  impl_->work.clear();
  for (auto& ioc : impl_->iocs) ioc->stop();
  for (auto& t : impl_->ioThreads) t.join();
  // No completion runs any more: handlers waiting on the connection give up.
  impl_->stopped = true;
  impl_->handlers->Stop();
  {
    std::lock_guard lock(impl_->gate->mu);
    impl_->gate->open = false;
  }
}

std::size_t Runtime::IoThreads() const {
  return impl_->ioThreads.size();
}
std::size_t Runtime::HandlerThreads() const {
  return impl_->handlers->Size();
}
std::size_t Runtime::OpenConnections() const {
  return impl_->open.load();
}
std::size_t Runtime::MaxConnections() const {
  return impl_->maxConnections;
}

}  // namespace zelk::httpserver
