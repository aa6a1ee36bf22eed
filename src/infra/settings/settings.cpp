/*
 * Keeps the settings in one map behind a reader-writer lock: lookups share it, changes take it
 * alone.
 */
#include "infra/settings/settings.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace zelk::settings {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Value, std::less<>> values;  // guarded by mu
};

Registry& Get() {
  // Never deleted, so code that still runs during the exit can use the registry.
  static Registry* registry = new Registry;
  return *registry;
}

template <typename T>
T Read(std::string_view key) {
  auto& r = Get();
  std::shared_lock lock(r.mu);
  auto it = r.values.find(key);
  if (it == r.values.end()) return T{};
  // The value is copied out while the lock is held, so a later Set or Reset cannot affect what the
  // caller got.
  if (const T* v = std::get_if<T>(&it->second)) return *v;
  return T{};
}

}  // namespace

void Set(std::string key, Value value) {
  auto& r = Get();
  std::unique_lock lock(r.mu);
  // Replaces an earlier value even when it was of another kind.
  r.values.insert_or_assign(std::move(key), std::move(value));
}

bool Has(std::string_view key) {
  auto& r = Get();
  std::shared_lock lock(r.mu);
  return r.values.find(key) != r.values.end();
}

std::string GetString(std::string_view key) { return Read<std::string>(key); }
bool GetBool(std::string_view key) { return Read<bool>(key); }
std::vector<std::string> GetStringSlice(std::string_view key) { return Read<std::vector<std::string>>(key); }

void Reset() {
  auto& r = Get();
  std::unique_lock lock(r.mu);
  r.values.clear();
}

}  // namespace zelk::settings
