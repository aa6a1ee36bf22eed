#include "internal/cache/server/server.h"

#include <chrono>

#include "common/bizerror/bizerror.h"
#include "internal/config/config.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/storage/server_row.h"

namespace zelk::server {

namespace {

constexpr const char* kNameKey = "cache_server_name";
constexpr const char* kIdKey = "cache_server_id";

zelkcache::Lifetime CacheLifetime() {
  const std::int64_t minutes = config::Get().CacheMinutes;
  // 0 (or nonsense) takes the process cache's default lifetime.
  if (minutes <= 0) return zelkcache::kDefaultLifetime;
  return std::chrono::duration_cast<zelkcache::Lifetime>(std::chrono::minutes(minutes));
}

Expected<std::string> Cached(const char* key, std::string storage::MediaServer::*field, const char* notFound) {
  if (auto cached = zelkcache::Get<std::string>(key)) return *cached;
  auto row = storage::GetMediaServer();
  if (!row) return Fail(bizerror::BizError{.Code = 404, .Message = notFound});
  std::string value = (*row).*field;
  zelkcache::Set(key, value, CacheLifetime());
  return value;
}

}  // namespace

Expected<std::string> GetName() {
  return Cached(kNameKey, &storage::MediaServer::Name, "server name not found");
}

Expected<std::string> GetId() {
  return Cached(kIdKey, &storage::MediaServer::Guid, "server id not found");
}

void SetName(const std::string& name) {
  zelkcache::Set(kNameKey, name, CacheLifetime());
}

}  // namespace zelk::server
