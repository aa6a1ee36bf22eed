// The logger of a task or a request: a log entry whose fields (the file being
// scraped, the item being merged) ride along with the work, so that every
// line written for it carries them.
//
// The entry lives in the work's context under "logger", as a ContextLogger:
// a value of any other type under that name is not a logger and is ignored.
// GetLogger never fails: without a logger it answers a new entry on the
// process log with no fields. Thread-safe as far as the context is (a Context
// is immutable once made).
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "infra/zlog/zlog.h"

namespace zelk::mlog {

inline constexpr std::string_view kLoggerKey = "logger";

// What a context holds under kLoggerKey.
struct ContextLogger {
  zlog::Entry entry;
};

// The values a task hands along to the work it starts. Adding a value makes a
// new context; the old one is unchanged, so a context can be shared between
// threads.
class Context {
 public:
  Context() = default;
  Context With(std::string key, std::any value) const;
  // The value under `key`; null when there is none.
  const std::any* Get(std::string_view key) const;

 private:
  std::shared_ptr<const std::map<std::string, std::any, std::less<>>> values_;
};

// The entry from a context's value under kLoggerKey (null: none).
zlog::Entry LoggerFrom(const std::any* value);

// `ctx` with `entry` as its logger.
Context WithLogger(const Context& ctx, zlog::Entry entry);

// The logger of a task context, or of a request context (any context that
// keeps named std::any values: `const std::any* Get(std::string_view)`).
template <typename Ctx>
zlog::Entry GetLogger(const Ctx& ctx) {
  return LoggerFrom(ctx.Get(kLoggerKey));
}

// The same with further fields added, in order.
template <typename Ctx>
zlog::Entry GetLogger(const Ctx& ctx, const zlog::Logger::Fields& fields) {
  zlog::Entry entry = GetLogger(ctx);
  for (const auto& [key, value] : fields) entry = entry.WithField(key, value);
  return entry;
}

// Puts `entry` as the logger of a request context (`Set(std::string, std::any)`).
template <typename Ctx>
void SetLogger(Ctx& ctx, zlog::Entry entry) {
  ctx.Set(std::string(kLoggerKey), ContextLogger{std::move(entry)});
}

}  // namespace zelk::mlog
