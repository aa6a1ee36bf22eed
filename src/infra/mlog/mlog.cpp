/*
 * Keeps a task's named values in a shared map that is never changed once published, and finds or
 * stores the log entry among them.
 */
#include "infra/mlog/mlog.h"

namespace zelk::mlog {

Context Context::With(std::string key, std::any value) const {
  // The map is copied whole before the write, since other contexts may share the old one; a key
  // already there is replaced in the copy alone.
  auto values = values_ ? std::make_shared<std::map<std::string, std::any, std::less<>>>(*values_)
                        : std::make_shared<std::map<std::string, std::any, std::less<>>>();
  (*values)[std::move(key)] = std::move(value);
  Context next;
  next.values_ = std::move(values);
  return next;
}

const std::any* Context::Get(std::string_view key) const {
  if (!values_) return nullptr;
  auto it = values_->find(key);
  return it == values_->end() ? nullptr : &it->second;
}

zlog::Entry LoggerFrom(const std::any* value) {
  if (value != nullptr) {
    if (const auto* logger = std::any_cast<ContextLogger>(value)) return logger->entry;
  }
  return zlog::Entry();
}

Context WithLogger(const Context& ctx, zlog::Entry entry) {
  return ctx.With(std::string(kLoggerKey), ContextLogger{std::move(entry)});
}

}  // namespace zelk::mlog
