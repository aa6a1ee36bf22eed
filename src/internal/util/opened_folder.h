// A folder opened once and looked into through its descriptor: whatever is
// renamed or swapped for a link at the folder's name, or at a name above it,
// after it was opened, the looks still reach the folder that was opened.
// Names below the folder are followed as they stand at each look.
#pragma once

#include <string>
#include <string_view>

#include "infra/errors/errors.h"

namespace zelk::util {

// What a look for a path found.
enum class Found {
  Present,
  // Nothing of that name ("no such file"), or a name on its way that is no
  // folder: the file is gone.
  Missing,
  // The look itself failed (an I/O error of a volume going away, no
  // permission, a loop of links): nothing is known.
  Unknown,
};

// Whether `path` names something now, by its name, links followed.
Found LookByName(const std::string& path);

// An open folder; owns its descriptor. Move-only; const members are
// thread-safe.
class OpenedFolder {
 public:
  // Opens `path` (links followed) for listing: a folder that cannot be
  // listed is an error, as is one whose real path cannot be read from the
  // descriptor. Errors say why.
  static Expected<OpenedFolder> Open(const std::string& path);

  OpenedFolder(OpenedFolder&& other) noexcept;
  OpenedFolder& operator=(OpenedFolder&& other) noexcept;
  OpenedFolder(const OpenedFolder&) = delete;
  OpenedFolder& operator=(const OpenedFolder&) = delete;
  ~OpenedFolder();

  // The opened folder's path, every link resolved, as it was at the open.
  const std::string& RealPath() const { return real_; }

  // Whether `relative` (a path below the folder; "" or "." is the folder
  // itself) names something now, links below the folder followed.
  Found Look(std::string_view relative) const;
  // Whether the folder `relative` below it can be listed now: Present when
  // it can, Missing when it or a folder on its way is gone, else Unknown.
  Found List(std::string_view relative) const;

 private:
  OpenedFolder(int fd, std::string real) : fd_(fd), real_(std::move(real)) {}

  int fd_ = -1;
  std::string real_;
};

}  // namespace zelk::util
