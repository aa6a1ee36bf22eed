// Media libraries (catalogue items of type "MediaDB") and their per-library
// settings (table mediadb_config, one row per library). The library
// administration inserts settings rows itself (with MediadbConfigMapping);
// this file reads, updates and deletes them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/value.h"
#include "internal/storage/item.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/storage/user_right.h"

namespace zelk::storage {

struct MediadbConfig {
  std::string ItemGuid{};
  std::string SubtitleLan{};
  std::int64_t AudoScrapSubtitle = 0;  // column auto_scrap_subtitle
  std::string Category{};
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
  bool IncludeAdult = false;
  std::int64_t ViewType = 0;
  std::int64_t AutoProgressThumb = 0;
  std::int64_t SkipFilesize = 0;  // MiB; files of at most this size are skipped, 0 skips nothing
};

// Every library. Without a record: the columns guid, lan, title, path,
// status and fetch_status, in no defined order. With one: its order text, else
// its sort column when usable, orders the rows; its columns, when given,
// replace the default ones. Empty on failure (logged).
std::vector<Item> GetALlMediaDB(SqlLimitReq* limit = nullptr);
// The listed libraries (guid, title, path, status, fetch_status), lowest
// sort_num first and, among equal ones, the oldest first; at most `list_limit`
// of them. Empty on failure (logged).
std::vector<Item> GetMediaDB(const std::vector<std::string>& libraryGuids);

// The library's settings; none when it has none or on failure.
std::optional<MediadbConfig> GetMediaDBConfig(const std::string& libraryGuid);
// Writes exactly the named columns (no time stamp added) under the write lock;
// an empty change set writes nothing. An unknown column is an error.
Status UpdateMediaConfig(const std::string& libraryGuid, const std::map<std::string, db::Value>& changes);
Status DelMediaConfig(const std::string& libraryGuid);
// Inserts a settings row (zero fields take the column defaults).
Status CreateMediaConfig(MediadbConfig settings);
// Stores a new library: its item, its settings row, its creator's access
// row and the row that pins its folders (sys_metadata), all or none, so that
// a failure never leaves a library without settings, without anybody who
// sees it, or unpinned.
Status CreateMediaDB(Item library, MediadbConfig settings, ItemUser creator, SysMetadata pins);
// Writes exactly `set` on the library's item row and saves the row that pins
// its folders, both or neither.
Status SaveLibrary(const std::string& guid, const std::map<std::string, db::Value>& set, SysMetadata pins);

const db::Mapping<MediadbConfig>& MediadbConfigMapping();

}  // namespace zelk::storage
