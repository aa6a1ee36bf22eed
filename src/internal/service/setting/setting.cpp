#include "internal/service/setting/setting.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "infra/zlog/zlog.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/mediasrv/service_settings.h"
#include "internal/storage/server_row.h"
#include "internal/util/paths.h"

namespace zelk::setting {

namespace {

struct Held {
  std::mutex mu;
  // Guarded by mu. Loading reads the database without the lock: two loaders
  // at once store the same value.
  std::string metaDir;
  std::string region;
  std::string transcodeDir;
  TranscodeDirSource transcodeSource;
};

Held& State() {
  static Held held;
  return held;
}

std::string Read(std::string Held::*field) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return s.*field;
}

// Until the system initialisation makes the server row (always so at a first
// start) there is nothing to load: a state, not a fault.
void LogUninitialized() {
  zlog::Info("uninitialized server");
}

}  // namespace

void RefreshDir() {
  auto server = storage::GetMediaServer();
  if (!server) {
    LogUninitialized();
    return;
  }
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.metaDir = server->MetaDir;
}

std::string GetMetaDir() {
  if (auto dir = Read(&Held::metaDir); !dir.empty()) return dir;
  RefreshDir();
  return Read(&Held::metaDir);
}

std::string GetCacheDir() {
  const std::string dir = GetMetaDir();
  return dir.empty() ? std::string() : dir + "/cache";
}

std::string GetSearchIndexDir() {
  const std::string dir = GetMetaDir();
  return dir.empty() ? std::string() : dir + "/index";
}

std::string GetRegion() {
  if (auto region = Read(&Held::region); !region.empty()) return region;
  auto server = storage::GetMediaServer();
  if (!server) {
    LogUninitialized();
    return {};
  }
  auto& s = State();
  std::lock_guard lock(s.mu);
  if (s.region.empty()) s.region = server->Region;
  return s.region;
}

void SetTranscodeDirSource(TranscodeDirSource source) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.transcodeSource = std::move(source);
}

std::string GetTranscodeDir() {
  auto& s = State();
  TranscodeDirSource source;
  {
    std::lock_guard lock(s.mu);
    if (!s.transcodeDir.empty() || !s.transcodeSource) return s.transcodeDir;
    source = s.transcodeSource;
  }
  // The media service is asked without the lock held: it may take seconds.
  auto answer = source();
  std::lock_guard lock(s.mu);
  if (answer && s.transcodeDir.empty()) s.transcodeDir = *answer;
  return s.transcodeDir;
}

Status SetConfigByVolIndex(std::int64_t volIndex) {
  // Volumes are numbered from 1; "/vol0" or "/vol-1" would name nothing.
  if (volIndex < 1) return Fail(zelkerror::InvalidParams);
  const std::string dir = fmt::format("/vol{}", volIndex);
  Status stored = storage::GetSysMetadata(kMediasrvCacheDirKey)
                      ? storage::UpdateSysMetadataValue(kMediasrvCacheDirKey, dir)
                      : storage::CreateSysMetadata(storage::SysMetadata{.Key = kMediasrvCacheDirKey, .Value = dir});
  if (!stored) zlog::Error("mediasrv set config save in db fail: {}", dir);
  return mediasrv::SetConfigByPath(dir);
}

bool IsSubdirectoryOf(std::string* path, std::string* parent) {
  if (path == nullptr || parent == nullptr) return false;
  if (*parent == "/") return true;
  if (parent->ends_with('/')) parent->pop_back();
  // An empty parent would otherwise hold every absolute path.
  if (parent->empty()) return false;
  if (*path == *parent) return true;
  return path->size() > parent->size() && (*path)[parent->size()] == '/' && path->starts_with(*parent);
}

namespace metaUtil {

namespace {

// Strictly inside the metadata directory, also once the links among the
// path's folders are followed (a link inside the directory may point out).
bool InsideMetaDir(const std::string& cleaned, const std::string& metaDir) {
  std::string path = cleaned;
  std::string parent = util::CleanPath(metaDir);
  if (!IsSubdirectoryOf(&path, &parent) || path == parent) return false;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path realDir = fs::weakly_canonical(parent, ec);
  if (ec) return false;
  const fs::path realFolder = fs::weakly_canonical(fs::path(cleaned).parent_path(), ec);
  if (ec) return false;
  std::string folder = realFolder.string();
  std::string dir = realDir.string();
  return IsSubdirectoryOf(&folder, &dir);
}

}  // namespace

void DelFile(const std::string& path) {
  const std::string metaDir = GetMetaDir();
  const std::string cleaned = util::CleanPath(path);
  if (metaDir.empty() || !InsideMetaDir(cleaned, metaDir)) {
    zlog::Info("delete file error : {} not in meta dir", path);
    return;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(cleaned, ec))) return;
  if (!fs::remove(cleaned, ec) || ec) {
    zlog::Error("delete file error : {}", ec ? ec.message() : std::string("not removed"));
    return;
  }
  zlog::Info("metaDir delete file : {}", cleaned);
}

}  // namespace metaUtil

namespace testing {
void Reset() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.metaDir.clear();
  s.region.clear();
  s.transcodeDir.clear();
  s.transcodeSource = nullptr;
}
}  // namespace testing

}  // namespace zelk::setting
