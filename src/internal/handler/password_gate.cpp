#include "internal/handler/password_gate.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "infra/workerpool/guarded.h"
#include "infra/workerpool/pool.h"

namespace zelk::handler {

PasswordGate::Limits PasswordGate::ForProcessors(std::size_t processors) {
  const std::size_t n = std::max<std::size_t>(1, processors / 4);
  return Limits{.running = n, .waiting = n, .returningRunning = n};
}

PasswordGate::Pass& PasswordGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    Release();
    gate_ = std::exchange(other.gate_, nullptr);
    account_ = std::exchange(other.account_, {});
    own_ = std::exchange(other.own_, false);
  }
  return *this;
}

void PasswordGate::Pass::Release() {
  if (PasswordGate* gate = std::exchange(gate_, nullptr)) gate->Return(std::exchange(account_, {}), own_);
}

PasswordGate::PasswordGate(Limits limits, Hooks hooks, Executor executor)
    : limits_(limits), hooks_(std::move(hooks)), executor_(std::move(executor)) {
  expiry_ = workerpool::Go("password-gate", [this](std::stop_token stop) { Expire(stop); });
}

PasswordGate::~PasswordGate() {
  std::deque<Waiter> refused;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    refused.swap(waiters_);
    for (auto& w : returningWaiters_) refused.push_back(std::move(w));
    returningWaiters_.clear();
    holders_.clear();
  }
  expiry_.request_stop();
  expiry_.join();
  for (auto& w : refused) workerpool::RunGuarded("password gate", [&] { w.admit(Pass()); });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return running_ == 0 && returningRunning_ == 0 && handedOn_ == 0; });
}

PasswordGate::Entry PasswordGate::Enter(Admit admit, std::string returning) {
  Entry entry;
  {
    std::lock_guard lock(mu_);
    if (closing_) return entry;
    const Deadline deadline = std::chrono::steady_clock::now() + limits_.wait;
    // An account's second attempt meanwhile shares the rest.
    const bool ownRoom = !returning.empty() && !holders_.contains(returning);
    // A place that frees goes to a waiter first: none is free while any
    // waits for it.
    if (running_ < limits_.running) {
      ++running_;
      entry.pass = Pass(this, {}, false);
    } else if (ownRoom && returningRunning_ < limits_.returningRunning) {
      ++returningRunning_;
      holders_.insert(returning);
      entry.pass = Pass(this, std::move(returning), true);
    } else if (ownRoom) {
      // One per account: their number is bounded by the accounts.
      entry.ticket = ++lastTicket_;
      holders_.insert(returning);
      returningWaiters_.push_back({entry.ticket, deadline, std::move(admit), std::move(returning)});
    } else if (waiters_.size() < limits_.waiting) {
      entry.ticket = ++lastTicket_;
      waiters_.push_back({entry.ticket, deadline, std::move(admit), {}});
    }
  }
  if (entry.pass) {
    if (hooks_.admitted) hooks_.admitted();
  } else if (entry.ticket != 0) {
    changed_.notify_all();
    if (hooks_.waiting) hooks_.waiting();
  }
  return entry;
}

void PasswordGate::Leave(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  for (std::deque<Waiter>* queue : {&waiters_, &returningWaiters_}) {
    auto it = std::find_if(queue->begin(), queue->end(), [&](const Waiter& w) { return w.ticket == ticket; });
    if (it == queue->end()) continue;
    if (!it->returning.empty()) holders_.erase(it->returning);
    queue->erase(it);
    return;
  }
}

void PasswordGate::Return(std::string account, bool own) {
  std::optional<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (!account.empty()) holders_.erase(account);
    // A returning users' place goes to their room only; a shared one to the
    // shared room first, whose waiters can take no other.
    std::deque<Waiter>* queue = &returningWaiters_;
    if (!own && !waiters_.empty()) queue = &waiters_;
    if (queue->empty()) {
      std::size_t& held = own ? returningRunning_ : running_;
      if (--held == 0) changed_.notify_all();
      return;
    }
    // The place passes on as it is: the count stays.
    next.emplace(std::move(queue->front()));
    queue->pop_front();
  }
  HandOn(std::move(next->admit), Pass(this, std::move(next->returning), own));
}

void PasswordGate::HandOn(Admit admit, Pass pass) {
  {
    std::lock_guard lock(mu_);
    ++handedOn_;
  }
  // Held by a shared pointer: a job must be copyable, a pass is not.
  auto job = [this, admit = std::move(admit), pass = std::make_shared<Pass>(std::move(pass))] {
    workerpool::RunGuarded("password gate", [&] {
      if (*pass && hooks_.admitted) hooks_.admitted();
      admit(std::move(*pass));
    });
    pass->Release();
    std::lock_guard lock(mu_);
    if (--handedOn_ == 0) changed_.notify_all();
  };
  bool queued = false;
  if (executor_) {
    queued = executor_(job);
  } else if (workerpool::Pool* pool = workerpool::WorkerPoolIfBound()) {
    queued = pool->Submit(job);
  }
  if (!queued) job();
}

std::optional<PasswordGate::Deadline> PasswordGate::FirstDeadlineLocked() const {
  std::optional<Deadline> first;
  for (const std::deque<Waiter>* queue : {&waiters_, &returningWaiters_}) {
    if (!queue->empty() && (!first || queue->front().deadline < *first)) first = queue->front().deadline;
  }
  return first;
}

void PasswordGate::Expire(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const std::optional<Deadline> first = FirstDeadlineLocked();
    if (!first) {
      changed_.wait(lock, stop, [&] { return FirstDeadlineLocked().has_value(); });
      continue;
    }
    if (std::chrono::steady_clock::now() < *first) {
      changed_.wait_until(lock, stop, *first, [&] { return FirstDeadlineLocked() != first; });
      continue;
    }
    std::vector<Admit> over;
    const Deadline now = std::chrono::steady_clock::now();
    for (std::deque<Waiter>* queue : {&waiters_, &returningWaiters_}) {
      while (!queue->empty() && queue->front().deadline <= now) {
        if (!queue->front().returning.empty()) holders_.erase(queue->front().returning);
        over.push_back(std::move(queue->front().admit));
        queue->pop_front();
      }
    }
    lock.unlock();
    for (auto& admit : over) HandOn(std::move(admit), Pass());
    lock.lock();
  }
}

namespace {

using Piece = httpserver::BodySource::Piece;

void Write(httpserver::Context& c, LoginReply reply) {
  if (reply.json.empty()) return c.Status(reply.status);
  c.JSONText(reply.status, std::move(reply.json));
}

// The reply as the whole of a deferred answer, its head made as the
// request's own context makes it.
Piece Rendered(LoginReply reply) {
  httpserver::Request req;
  httpserver::Response res;
  httpserver::Context scratch(req, res, httpserver::Listener::Test);
  Write(scratch, std::move(reply));
  Piece piece;
  piece.head = httpserver::Head{.status = res.status, .headers = std::move(res.headers), .length = res.body.size()};
  piece.data = std::move(res.body);
  piece.end = true;
  return piece;
}

// The answer of an attempt that waits: delivered when its login has run,
// before or after the engine asks for it.
class DeferredReply final : public httpserver::BodySource {
 public:
  explicit DeferredReply(PasswordGate& gate) : gate_(gate) {}

  void Pull(Deliver deliver) override {
    std::unique_lock lock(mu_);
    if (!ready_) {
      deliver_ = std::move(deliver);
      return;
    }
    Piece piece = std::move(*ready_);
    ready_.reset();
    lock.unlock();
    deliver(std::move(piece));
  }

  void Cancel() override {
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      deliver_ = nullptr;
      ticket = ticket_;
    }
    // A client that went away gives its room to wait back.
    if (ticket != 0) gate_.Leave(ticket);
  }

  // The attempt's ticket, unless its login ran already.
  void Waiting(std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    if (!put_) ticket_ = ticket;
  }

  void Put(Piece piece) {
    std::unique_lock lock(mu_);
    put_ = true;
    ticket_ = 0;
    if (cancelled_) return;
    if (!deliver_) {
      ready_ = std::move(piece);
      return;
    }
    Deliver deliver = std::move(deliver_);
    deliver_ = nullptr;
    lock.unlock();
    deliver(std::move(piece));
  }

 private:
  PasswordGate& gate_;
  std::mutex mu_;
  // Guarded by mu_:
  Deliver deliver_;
  std::optional<Piece> ready_;
  std::uint64_t ticket_ = 0;  // while the attempt waits
  bool put_ = false;
  bool cancelled_ = false;
};

}  // namespace

void AnswerGated(httpserver::Context& c, PasswordGate& gate, std::string returning, GatedLogin login) {
  auto reply = std::make_shared<DeferredReply>(gate);
  PasswordGate::Entry entry = gate.Enter(
      [reply, login](PasswordGate::Pass pass) {
        Piece piece;
        // A login that fails gives the client a failed answer rather than none.
        if (!workerpool::RunGuarded("login", [&] { piece = Rendered(login(std::move(pass))); })) {
          piece = Piece{};
          piece.failed = true;
        }
        reply->Put(std::move(piece));
      },
      std::move(returning));
  if (entry.ticket == 0) return Write(c, login(std::move(entry.pass)));
  reply->Waiting(entry.ticket);
  c.Defer(std::move(reply));
}

}  // namespace zelk::handler
