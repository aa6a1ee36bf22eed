// The server row (media_server) and the metadata keys (sys_metadata).
// No write here takes the package write lock: they are rare settings writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "infra/errors/errors.h"

namespace zelk::storage {

struct MediaServer {
  std::string Guid{};
  std::string Name{};
  std::string Lan{};
  std::string MetaDir{};
  std::int64_t FileMonitor = 0;
  std::string Region{};
  std::int64_t DirectLinkEnable = 0;
  std::int64_t DirectLinkAllowedLevel = 0;
  std::string DirectLinkAllowedDrives{};
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
};

// Times are Unix seconds, filled by the layer.
struct SysMetadata {
  std::string Key{};
  std::string Value{};
  std::int64_t Private = 0;
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
};

// The first row by guid; none when there is none or on failure.
std::optional<MediaServer> GetMediaServer();
// Stamps both times (ms) and inserts; direct_link_enable 0 is stored as 1.
Status CreateMediaServer(MediaServer server);
// Writes name, region, file_monitor, lan, meta_dir and the three direct-link
// fields (empty values too) and update_time on the row of server.Guid.
Status UpdateMediaServer(const MediaServer& server);

std::optional<SysMetadata> GetSysMetadata(const std::string& key);
Status CreateSysMetadata(SysMetadata row);
// A missing key changes nothing and is no failure.
Status UpdateSysMetadataValue(const std::string& key, const std::string& value);
// Writes the row whole, replacing one with the same key.
Status SaveSysMetadata(SysMetadata row);
// A missing key is no failure.
Status DelSysMetadata(const std::string& key);

// The "db_version" value, creating it as "0" when missing. On failure the
// error comes with "0".
struct DBVersion {
  std::string version{};
  Status status;
};
DBVersion GetDBVersion();
Status SetDBVersion(const std::string& version);

// The value of a key, creating the row with `value` (not private) when it is
// missing; for the keys start-up keeps ("mediasrv_cache_dir",
// "defaultmetadir", "global_task_switch").
Expected<std::string> GetOrCreateSysMetadataValue(const std::string& key, const std::string& value);

}  // namespace zelk::storage
