/*
 * Wraps one inotify instance as the descriptor a watcher reads from. OpenInotify creates it and
 * hands over ownership; system call failures come back as the text of errno.
 */
#include "internal/pkg/zelknotify/descriptor.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelk::zelknotify {
namespace {

class InotifyDescriptor final : public NotifyDescriptor {
 public:
  explicit InotifyDescriptor(int fd) : fd_(fd) {}
  // Closing the instance also makes the kernel drop whatever watches it still holds.
  ~InotifyDescriptor() override { ::close(fd_); }
  InotifyDescriptor(const InotifyDescriptor&) = delete;
  InotifyDescriptor& operator=(const InotifyDescriptor&) = delete;

  int ReadFd() const override { return fd_; }

  Expected<int> AddWatch(const std::string& path, std::uint32_t mask) override {
    const int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
    if (wd < 0) return Fail(std::strerror(errno));
    return wd;
  }

  Status RemoveWatch(int wd) override {
    // EINVAL: the kernel already dropped the watch (its folder was deleted).
    if (::inotify_rm_watch(fd_, wd) != 0 && errno != EINVAL) return Fail(std::strerror(errno));
    return {};
  }

 private:
  const int fd_;
};

}  // namespace

Expected<std::unique_ptr<NotifyDescriptor>> OpenInotify() {
  // Non-blocking, so a read with nothing queued gives EAGAIN instead of hanging; close-on-exec
  // keeps the descriptor out of programs started later.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(std::strerror(errno));
  return std::unique_ptr<NotifyDescriptor>(std::make_unique<InotifyDescriptor>(fd));
}

}  // namespace zelk::zelknotify
