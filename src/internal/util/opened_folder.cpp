#include "internal/util/opened_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/util/paths.h"

namespace zelk::util {
namespace {

// The path as a look below the folder takes it: never absolute (an absolute
// path would ignore the descriptor), "." for the folder itself.
std::string Below(std::string_view relative) {
  while (relative.starts_with('/')) relative.remove_prefix(1);
  if (relative.empty()) return ".";
  return std::string(relative);
}

Found FromErrno(int err) {
  // A name on the way replaced by a file means the file is gone as surely as
  // a missing name does.
  return err == ENOENT || err == ENOTDIR ? Found::Missing : Found::Unknown;
}

}  // namespace

Found LookByName(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return Found::Unknown;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Found::Present;
  return FromErrno(errno);
}

Expected<OpenedFolder> OpenedFolder::Open(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return Fail("no such folder");
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(std::strerror(errno));
  OpenedFolder folder(fd, {});
  // Where the descriptor is, not where the name leads by now.
  std::string real = util::RealPath("/proc/self/fd/" + std::to_string(fd));
  if (real.empty()) return Fail("the opened folder's real path cannot be read");
  folder.real_ = std::move(real);
  return folder;
}

OpenedFolder::OpenedFolder(OpenedFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), real_(std::move(other.real_)) {}

OpenedFolder& OpenedFolder::operator=(OpenedFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    real_ = std::move(other.real_);
  }
  return *this;
}

OpenedFolder::~OpenedFolder() {
  if (fd_ >= 0) ::close(fd_);
}

Found OpenedFolder::Look(std::string_view relative) const {
  if (fd_ < 0) return Found::Unknown;
  struct stat st {};
  if (::fstatat(fd_, Below(relative).c_str(), &st, 0) == 0) return Found::Present;
  return FromErrno(errno);
}

Found OpenedFolder::List(std::string_view relative) const {
  if (fd_ < 0) return Found::Unknown;
  const int fd = ::openat(fd_, Below(relative).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FromErrno(errno);
  ::close(fd);
  return Found::Present;
}

}  // namespace zelk::util
