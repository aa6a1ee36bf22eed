#include "internal/service/checker/moved_content.h"

#include <chrono>

#include "internal/util/dirs.h"
#include "internal/util/file.h"
#include "internal/util/files.h"

namespace zelk::checker {

std::optional<std::string> HeldOnDisk(const storage::ItemMedia& row) {
  // A row a scan keeps stands at no path.
  if (row.Path.empty()) return std::string();
  if (util::PathNotExist(row.Path)) return std::string();
  const auto info = util::StatFile(row.Path);
  if (!info || info->isDir) return std::nullopt;
  const auto mod = std::chrono::duration_cast<std::chrono::milliseconds>(info->modTime.time_since_epoch()).count();
  // The same test the scan makes of every known file: a file whose size and
  // time are as stored is taken to hold what it held, unread.
  if (info->size == row.Size && mod == row.ModTime) return row.FileHash;
  const auto hashed = util::File::Default()->GetFileHashInLimit(row.Path);
  if (!hashed) return util::PathNotExist(row.Path) ? std::optional<std::string>(std::string()) : std::nullopt;
  return hashed->hash;
}

bool StillHolds(const storage::ItemMedia& row, const HeldHash& held) {
  const auto now = held(row);
  return !now || *now == row.FileHash;
}

Pairing PairMoved(const storage::ItemMedia& own, const std::string& newHash,
                  const std::vector<storage::ItemMedia>& holders, const HeldHash& held) {
  if (newHash.empty() || own.Type == 2) return {};
  for (const auto& row : holders) {
    if (row.Path == own.Path || row.Type == 2 || row.FileHash != newHash) continue;
    const auto now = held(row);
    if (!now || *now == newHash) continue;  // still there (a copy), or not to be told
    const bool traded = !own.FileHash.empty() && *now == own.FileHash;
    return {.kind = traded ? Pairing::Kind::Swap : Pairing::Kind::Move, .from = row.Path, .fromGuid = row.Guid};
  }
  return {};
}

}  // namespace zelk::checker
