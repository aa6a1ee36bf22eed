// A cancellation scope: a stop source that also stops when its parent stops.
// Child scopes made from a token follow it for as long as they live; stopping
// a child never stops the parent.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>

namespace zelk::syncx {

class CancelScope {
 public:
  CancelScope() = default;
  explicit CancelScope(std::stop_token parent) {
    if (parent.stop_possible()) {
      link_.emplace(std::move(parent), Forward{source_});
    }
  }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  // True when this call made the request.
  bool Cancel() { return source_.request_stop(); }
  bool Cancelled() const { return source_.stop_requested(); }

 private:
  struct Forward {
    std::stop_source source;
    void operator()() noexcept { source.request_stop(); }
  };
  std::stop_source source_;
  // Declared after source_ so that it is destroyed first.
  std::optional<std::stop_callback<Forward>> link_;
};

}  // namespace zelk::syncx
