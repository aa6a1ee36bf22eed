// Whether the new content of a changed file is a catalogued file that moved
// there: the library has a row of that content (file hash) at another path
// whose file no longer holds it. Such a row is the file's, moved while
// nobody watched; when the changed file's old content now lies at that other
// path, the two traded names.
//
// Rows of disc folders and rows without a file hash (identified by an NFO
// file, a sibling episode or the drive's content hash) are never paired.
// Pure apart from the look at the disk it is handed; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/storage/media_file.h"

namespace zelk::checker {

// What a row's file holds now: the row's own hash, unread, while the file's
// size and modification time are the row's; else the file hashed again; ""
// when the file is gone; none when that cannot be told (unreadable).
using HeldHash = std::function<std::optional<std::string>(const storage::ItemMedia& row)>;

// HeldHash of the real disk.
std::optional<std::string> HeldOnDisk(const storage::ItemMedia& row);

// Whether the row's file still holds the row's hash (unreadable counts as
// holding it: nothing is taken from a file that cannot be looked at).
bool StillHolds(const storage::ItemMedia& row, const HeldHash& held);

struct Pairing {
  enum class Kind {
    None,  // new content the library had nowhere else (or only where it still is)
    Move,  // the row at `from` moved here; the changed file's old content is not there
    Swap,  // the row at `from` moved here and the changed file's old row belongs there
  };
  Kind kind = Kind::None;
  std::string from;      // the path the row moved from
  std::string fromGuid;  // the row (its media guid)
};

// `own`: the changed file's row as stored (its old hash); `newHash`: what
// its file holds now; `holders`: the library's rows with that hash. The
// first holder by path at another path whose file no longer holds the hash
// is the one that moved here.
Pairing PairMoved(const storage::ItemMedia& own, const std::string& newHash,
                  const std::vector<storage::ItemMedia>& holders, const HeldHash& held);

}  // namespace zelk::checker
