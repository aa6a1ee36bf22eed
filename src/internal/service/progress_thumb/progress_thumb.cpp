/*
 * Maps a media row's thumbnail folder name to a path under the metadata directory, and empties
 * that folder once no other row needs it. Clean-up resolves its path through the same check that
 * callers get, so a refused name deletes nothing.
 */
#include "internal/service/progress_thumb/progress_thumb.h"

#include <filesystem>
#include <system_error>

#include "infra/keylock/keylock.h"
#include "infra/zlog/zlog.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/media_file.h"

namespace zelk::progress_thumb {
namespace fs = std::filesystem;

Expected<std::string> GetFullDir(const std::string& hashDir) {
  if (hashDir.empty()) {
    zlog::Error("outputHashDir is empty");
    return std::unexpected(Error::Plain("outputHashDir is empty"));
  }
  // The name comes from the media service by way of the media row: it must
  // name one folder inside the progress-thumbnail folder.
  const fs::path name = fs::path(hashDir).lexically_normal();
  // Normalising first exposes hidden climbs: "a/../../x" becomes "../x" and is refused, while
  // "a/../b" becomes "b" and passes.
  if (name.is_absolute() || name.empty() || *name.begin() == ".." || name == ".") {
    zlog::Error("outputHashDir is invalid: {}", hashDir);
    return std::unexpected(Error::Plain("outputHashDir is invalid"));
  }
  std::string meta = setting::GetMetaDir();
  if (meta.empty()) {
    // One refresh is tried before giving up; without the second check an empty base would yield a
    // relative path.
    setting::RefreshDir();
    meta = setting::GetMetaDir();
  }
  if (meta.empty()) return std::unexpected(Error::Plain("metadata directory is unknown"));
  return (fs::path(meta) / "progress_thumb" / name).string();
}

void CleanDir(const std::string& hashDir, OwnRow own) {
  if (hashDir.empty()) return;
  // Taken before the rows are counted, so count and deletion form one step per folder name.
  auto lock = keylock::New("progressThumb_dir_lock_" + hashDir);
  lock.Lock();
  // A folder shared with another media file stays.
  if (storage::CountByOutputHashDir(hashDir) > (own == OwnRow::Stored ? 1 : 0)) return;
  auto dir = GetFullDir(hashDir);
  if (!dir) return;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    zlog::Error("clear dir : read dir error : {}", ec.message());
    return;
  }
  // Not recursive: subfolders are skipped and keep the folder in place.
  for (const auto& entry : it) {
    std::error_code typeEc;
    if (entry.is_directory(typeEc)) continue;
    const fs::path& p = entry.path();
    const std::string file = p.filename().string();
    if (file == "duration" || file == ".done" || p.extension() == ".webp") setting::metaUtil::DelFile(p.string());
  }
  // Removes only an empty folder, so one with other files stays and is logged as an error; an
  // already absent one gives false without an error code.
  if (!fs::remove(*dir, ec) || ec) zlog::Error("clear dir : remove dir error : {}", ec ? ec.message() : "not removed");
}

}  // namespace zelk::progress_thumb
