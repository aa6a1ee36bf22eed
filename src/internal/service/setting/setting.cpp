/*
 * Answers for the server's directories and region from values held in memory, and decides which
 * paths may stand as library folders or be deleted. The free getters reach the bound store through
 * WithSettings; the store looks under its lock, loads with the lock released, then locks again to
 * keep the result. SplitLibraryFolders and DelFile both begin with GetMetaDir but treat an empty
 * answer differently: the first then judges folders by their text alone, the second deletes
 * nothing.
 */
#include "internal/service/setting/setting.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "infra/zlog/zlog.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/mediasrv/service_settings.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/storage/server_row.h"
#include "internal/util/paths.h"

namespace zelk::setting {

namespace {

syncx::Bound<Settings> boundSettings;

// Until the system initialisation makes the server row (always so at a first
// start) there is nothing to load: a state, not a fault.
void LogUninitialized() {
  zlog::Info("uninitialized server");
}

// The bound store; without one, a store of the call's own that holds nothing
// past it.
template <typename F>
auto WithSettings(F&& f) {
  // The result type is plain auto, so a value leaves here by copy or move and never refers into
  // `unheld`, which dies on return.
  if (Settings* bound = boundSettings.Get()) return f(*bound);
  Settings unheld;
  return f(unheld);
}

}  // namespace

Settings::Settings(SettingsOptions options) : transcodeSource_(std::move(options.transcodeDir)) {}

void Settings::RefreshDir() {
  auto server = storage::GetMediaServer();
  if (!server) {
    LogUninitialized();
    return;
  }
  // The row is read before the lock is taken, so readers of held values don't wait for the
  // database.
  std::lock_guard lock(mu_);
  metaDir_ = server->MetaDir;
}

std::string Settings::MetaDir() {
  {
    std::lock_guard lock(mu_);
    if (!metaDir_.empty()) return metaDir_;
  }
  // RefreshDir takes mu_ itself and the mutex is not recursive, hence the closed scope above. The
  // value is then read again under a new lock, as another thread may have loaded it meanwhile.
  RefreshDir();
  std::lock_guard lock(mu_);
  return metaDir_;
}

std::string Settings::Region() {
  {
    std::lock_guard lock(mu_);
    if (!region_.empty()) return region_;
  }
  auto server = storage::GetMediaServer();
  if (!server) {
    LogUninitialized();
    return {};
  }
  std::lock_guard lock(mu_);
  // The first loader wins: a thread that read a later row does not replace a region already handed
  // out. An empty region in the row counts as not loaded, so the next call reads again.
  if (region_.empty()) region_ = server->Region;
  return region_;
}

std::string Settings::TranscodeDir() {
  {
    std::lock_guard lock(mu_);
    // Calling an empty std::function would throw, so a store without a source leaves here with the
    // empty string.
    if (!transcodeDir_.empty() || !transcodeSource_) return transcodeDir_;
  }
  // The media service is asked without the lock held: it may take seconds.
  auto answer = transcodeSource_();
  std::lock_guard lock(mu_);
  // With no answer, or an empty one, nothing is kept and the next call asks again.
  if (answer && transcodeDir_.empty()) transcodeDir_ = *answer;
  return transcodeDir_;
}

SettingsBinding BindSettings(Settings& settings) {
  return SettingsBinding(boundSettings, settings);
}

std::string GetMetaDir() {
  return WithSettings([](Settings& s) { return s.MetaDir(); });
}

void RefreshDir() {
  // With no store bound, the row is read into a store dropped at once, so the call has no lasting
  // effect.
  WithSettings([](Settings& s) { s.RefreshDir(); });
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
  return WithSettings([](Settings& s) { return s.Region(); });
}

std::string GetTranscodeDir() {
  return WithSettings([](Settings& s) { return s.TranscodeDir(); });
}

Status SetConfigByVolIndex(std::int64_t volIndex) {
  // Volumes are numbered from 1; "/vol0" or "/vol-1" would name nothing.
  if (volIndex < 1) return Fail(zelkerror::InvalidParams);
  const std::string dir = fmt::format("/vol{}", volIndex);
  // Storing comes before the media service is told, so an index the service refuses still replaces
  // the stored value.
  Status stored = storage::GetSysMetadata(kMediasrvCacheDirKey)
                      ? storage::UpdateSysMetadataValue(kMediasrvCacheDirKey, dir)
                      : storage::CreateSysMetadata(storage::SysMetadata{.Key = kMediasrvCacheDirKey, .Value = dir});
  if (!stored) zlog::Error("mediasrv set config save in db fail: {}", dir);
  return mediasrv::SetConfigByPath(dir);
}

bool PlainLibraryFolder(std::string_view folder, std::string_view metaDir) {
  // The length 2 is given because the literal would otherwise end at its NUL and only the comma
  // would be looked for.
  if (!folder.starts_with('/') || folder.find_first_of(std::string_view(",\0", 2)) != std::string_view::npos) {
    return false;
  }
  // Trimming stops at one character, so "//" ends as "/" and is caught as the root below.
  std::string_view trimmed = folder;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed == "/" || util::CleanPath(trimmed) != trimmed) return false;
  // Overlap is refused both ways: for "/vol1/meta", neither "/vol1" nor "/vol1/meta/posters"
  // passes, while "/vol1/metadata" does.
  return metaDir.empty() || (!util::IsSubdirectoryOf(trimmed, metaDir) && !util::IsSubdirectoryOf(metaDir, trimmed));
}

std::vector<std::string> SplitLibraryFolders(std::string_view joined) {
  std::vector<std::string> folders;
  std::string metaDir;
  bool metaRead = false;
  // In "/a,/b" (size 5) the first comma is at 2, so `from` becomes 3; no further comma gives 5,
  // and `from` = 6 ends the loop. A trailing comma yields one last empty piece.
  for (std::size_t from = 0; from <= joined.size();) {
    const std::size_t comma = std::min(joined.find(',', from), joined.size());
    const std::string_view piece = joined.substr(from, comma - from);
    from = comma + 1;
    if (piece.empty()) continue;
    // Read at most once, so one list is judged against one metadata folder; the flag also stops an
    // unknown (empty) folder from being looked up for each piece.
    if (!metaRead) {
      metaDir = GetMetaDir();
      metaRead = true;
    }
    // An accepted piece keeps its text, trailing "/" included. The key for a rejected one holds
    // the whole list, so the same piece in a changed list has a key of its own.
    if (PlainLibraryFolder(piece, metaDir)) {
      folders.emplace_back(piece);
    } else if (zelkcache::Add(fmt::format("library_folder_ignored:{}\n{}", joined, piece), true,
                              zelkcache::kNoExpiry)) {
      zlog::Warn(
          "stored library folders \"{}\": \"{}\" is not read as a folder (not an absolute clean path apart from the "
          "root and the metadata folder)",
          joined, piece);
    }
  }
  return folders;
}

bool IsSubdirectoryOf(std::string* path, std::string* parent) {
  if (path == nullptr || parent == nullptr) return false;
  // Tested before the trim below, which would turn "/" into an empty parent and refuse everything.
  if (*parent == "/") return true;
  if (parent->ends_with('/')) parent->pop_back();
  // An empty parent would otherwise hold every absolute path.
  if (parent->empty()) return false;
  if (*path == *parent) return true;
  // The size test keeps the index in range. The character after the prefix must be "/":
  // "/vol1/metadata" has "d" at index 10, so it is not below "/vol1/meta".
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
  // Only the folder is resolved, not the last name: a link lying in the directory is judged by
  // where it lies, and removing it leaves its target alone.
  const fs::path realFolder = fs::weakly_canonical(fs::path(cleaned).parent_path(), ec);
  if (ec) return false;
  std::string folder = realFolder.string();
  std::string dir = realDir.string();
  // Equality is accepted here, since a file directly in the metadata directory has that directory
  // as its folder.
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
  // symlink_status does not follow a final link, so a dangling one still counts as present and
  // gets removed.
  if (!fs::exists(fs::symlink_status(cleaned, ec))) return;
  // A folder with content makes remove fail with an error code; false without a code means the
  // entry vanished after the check above.
  if (!fs::remove(cleaned, ec) || ec) {
    zlog::Error("delete file error : {}", ec ? ec.message() : std::string("not removed"));
    return;
  }
  zlog::Info("metaDir delete file : {}", cleaned);
}

}  // namespace metaUtil

}  // namespace zelk::setting
