/*
 * Opens a file once and then judges the open descriptor instead of the path, so the checks and the
 * later reads concern the same file. OpenRegularFile checks the type, resolves the real path and
 * asks the caller's predicate; the resulting OpenedFile owns the descriptor and carries the stat
 * data and real path, and ReadOpened reads from it up to a limit.
 */
#include "internal/util/opened_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "infra/syncx/test_hook.h"
#include "internal/util/paths.h"

namespace zelk::util {
namespace {

syncx::TestHook<const std::string&>& BeforeOpen() {
  static syncx::TestHook<const std::string&> hook;
  return hook;
}

// The real path of the open descriptor; without /proc, the path's real path
// as long as it still names the opened file.
std::string DescriptorRealPath(int fd, const struct stat& st, const std::string& path) {
  std::string real = RealPath("/proc/self/fd/" + std::to_string(fd));
  if (!real.empty()) return real;
  real = RealPath(path);
  struct stat named {};
  // Device and inode together identify a file, so a path that now leads elsewhere gives no answer.
  if (real.empty() || ::stat(real.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    return {};
  }
  return real;
}

}  // namespace

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), st_(other.st_), real_(std::move(other.real_)) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    st_ = other.st_;
    real_ = std::move(other.real_);
  }
  return *this;
}

int OpenedFile::Release() {
  return std::exchange(fd_, -1);
}

Expected<OpenedFile> OpenedFile::Duplicate() const {
  const int fd = fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  // A missing descriptor never reaches fcntl, so errno would say nothing about it.
  if (fd < 0) return Fail(fd_ < 0 ? "no open file" : std::strerror(errno));
  return OpenedFile(fd, st_, real_);
}

std::int64_t OpenedFile::ModTimeNanos() const {
  return static_cast<std::int64_t>(st_.st_mtim.tv_sec) * 1'000'000'000 + st_.st_mtim.tv_nsec;
}

Expected<OpenedFile> OpenRegularFile(const std::string& path,
                                     const std::function<bool(const std::string& realPath)>& inside) {
  // c_str() would end at an embedded NUL and open a shorter name than the one given.
  if (path.empty() || path.find('\0') != std::string::npos) return Fail("no such file");
  BeforeOpen().Run(path);
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the type check can refuse
  // it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(std::strerror(err));
  }
  OpenedFile file(fd, st, {});
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  std::string real = DescriptorRealPath(fd, st, path);
  if (real.empty() || !inside(real)) return Fail("the file lies outside its folder");
  // Release empties file, so the descriptor has one owner and is not closed twice.
  return OpenedFile(file.Release(), st, std::move(real));
}

Expected<std::string> ReadOpened(const OpenedFile& file, std::size_t maxBytes) {
  const auto tooLarge = [maxBytes] { return Fail("larger than " + std::to_string(maxBytes) + " bytes"); };
  if (file.Size() > maxBytes) return tooLarge();
  std::string data;
  // One spare byte lets an unchanged file end with a zero read without growing the buffer. If the
  // file grew, with a size of 60 and a limit of 100, the buffer goes from 61 to 101, and filling
  // all 101 bytes means too large.
  data.resize(static_cast<std::size_t>(file.Size()) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == data.size()) {
      if (data.size() > maxBytes) return tooLarge();
      data.resize(std::min(data.size() * 2, maxBytes + 1));
    }
    const ssize_t n = ::pread(file.Fd(), data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::strerror(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  return data;
}

void SetBeforeOpenHookForTest(std::function<void(const std::string& path)> hook) {
  BeforeOpen().Set(std::move(hook));
}

}  // namespace zelk::util
