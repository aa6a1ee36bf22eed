// The notification descriptor behind a watcher: where records are read and
// where kernel watches are added and removed.
//
// The real one is an inotify instance (non-blocking, close-on-exec). Tests
// hand a watcher a fake whose ReadFd is the read end of a pipe, so crafted
// records (an overflow notice, an unknown watch number, a truncated record)
// go through the same reader as kernel ones.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "infra/errors/errors.h"

namespace zelk::zelknotify {

class NotifyDescriptor {
 public:
  virtual ~NotifyDescriptor() = default;
  // A non-blocking descriptor that polls readable when records wait. Owned by
  // this object and closed by its destructor.
  virtual int ReadFd() const = 0;
  // The watch number of `path`.
  virtual Expected<int> AddWatch(const std::string& path, std::uint32_t mask) = 0;
  virtual Status RemoveWatch(int wd) = 0;
};

// Opens an inotify instance. Fails with the system's reason.
Expected<std::unique_ptr<NotifyDescriptor>> OpenInotify();

}  // namespace zelk::zelknotify
