/*
 * Two clean-up jobs, one for old files in the cache directory and one for expired download tasks
 * and their output. Each subtracts a lifetime from the current time and handles what is older,
 * deleting files through setting::metaUtil::DelFile. The cache job works in seconds and the
 * download job in milliseconds, so the two lifetimes cannot be swapped.
 */
#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/service/setting/setting.h"
#include "internal/service/task/task.h"
#include "internal/storage/download_task.h"

namespace zelk::task {
namespace {

namespace fs = std::filesystem;

// 30 * 86400 seconds, to match the seconds of a file's st_mtim; the download lifetime is 72 * 3600
// * 1000, to match clock::NowMillis.
constexpr std::int64_t kCacheLifeSeconds = 2592000;      // 30 days
constexpr std::int64_t kDownloadLifeMillis = 259200000;  // 72 hours

// Deletes, below `dir`, every entry that is not a folder (judged by its own
// status, so links are deleted, never followed) last modified before
// `limit`. Unreadable entries are skipped; an unreadable `dir` is the error.
Status ClearOldFiles(const fs::path& dir, std::int64_t limit, bool top) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (top) return Fail(dir.string() + ": " + ec.message());
    return {};
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Folders are searched but stay, even when this empties them. An error in a subfolder ends
    // only that subfolder, as its call passes top as false.
    if (S_ISDIR(st.st_mode)) {
      (void)ClearOldFiles(path, limit, false);
      continue;
    }
    // The comparison is strict: with a limit of 1700000000, a file modified at 1699999999 goes and
    // one modified at 1700000000 stays.
    if (st.st_mtim.tv_sec < limit) {
      zlog::Debug("delete expire cache file {}, file mod time {}, expire time {}", path.string(),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec), limit);
      setting::metaUtil::DelFile(path.string());
    }
  }
  // A failed step of the listing sets ec and ends the loop early; files deleted before that stay
  // deleted.
  if (ec && top) return Fail(dir.string() + ": " + ec.message());
  return {};
}

}  // namespace

void ClearCacheFileTask() {
  zlog::Debug("task, clear expire cache file schedule.");
  const std::string cacheDir = setting::GetCacheDir();
  if (cacheDir.empty()) {
    zlog::Debug("no metadata directory: no cache to clear");
    return;
  }
  const std::int64_t limit = clock::NowSeconds() - kCacheLifeSeconds;
  if (auto r = ClearOldFiles(cacheDir, limit, true); !r) zlog::Error("clear cache dir error : {}", r.error().Text());
}

void ClearDownloadTask() {
  const auto tasks = storage::GetExpireDownloadTaskList(clock::NowMillis() - kDownloadLifeMillis);
  for (const auto& t : tasks) {
    struct stat st {};
    if (t.OutputFile.empty() || ::stat(t.OutputFile.c_str(), &st) != 0) {
      // The empty path is tested first because stat did not run for it, so errno would be left
      // from some earlier call.
      if (t.OutputFile.empty() || errno == ENOENT || errno == ENOTDIR) {
        zlog::Debug("delete download task {} {} expire", t.Guid, t.OutputFile);
        (void)storage::DelDownloadTask(t.Guid);
        continue;
      }
      // With another error, such as denied access, the file is left alone but the task record is
      // still deleted below.
      zlog::Debug("download file {} unreadable: {}", t.OutputFile, std::strerror(errno));
    } else if (!S_ISDIR(st.st_mode) && t.Type == 0) {
      // Only inside the metadata directory: an unchanged download's output
      // may be the user's own media file.
      zlog::Debug("delete download file {}", t.OutputFile);
      setting::metaUtil::DelFile(t.OutputFile);
    }
    zlog::Debug("delete download task {}, output {}, created {}", t.Guid, t.OutputFile, t.CreateTime);
    (void)storage::DelDownloadTask(t.Guid);
  }
  zlog::Info(" GC start in clear task");
  ::malloc_trim(0);
  zlog::Info(" GC end in clear task");
}

}  // namespace zelk::task
