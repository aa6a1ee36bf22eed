/*
 * Looks a value up in the process cache first; on a miss, copies it from the server row and caches
 * it under its own key.
 */
#include "internal/cache/server/server.h"

#include "common/bizerror/bizerror.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/storage/server_row.h"

namespace zelk::server {

namespace {

constexpr const char* kNameKey = "cache_server_name";
constexpr const char* kIdKey = "cache_server_id";

Expected<std::string> Cached(const char* key, std::string storage::MediaServer::*field, const char* notFound) {
  if (auto cached = zelkcache::Get<std::string>(key)) return *cached;
  auto row = storage::GetMediaServer();
  // Returned before anything is cached, so a row created later is found by the next call.
  if (!row) return Fail(bizerror::BizError{.Code = 404, .Message = notFound});
  std::string value = (*row).*field;
  // Kept for the process cache's default lifetime, `cache_minutes`.
  zelkcache::Set(key, value, zelkcache::kDefaultLifetime);
  return value;
}

}  // namespace

Expected<std::string> GetName() {
  return Cached(kNameKey, &storage::MediaServer::Name, "server name not found");
}

Expected<std::string> GetId() {
  return Cached(kIdKey, &storage::MediaServer::Guid, "server id not found");
}

// Changes the cache only: unless the row holds the new name too, the old one returns once the
// entry expires.
void SetName(const std::string& name) {
  zelkcache::Set(kNameKey, name, zelkcache::kDefaultLifetime);
}

}  // namespace zelk::server
