// File helpers of the delivery handlers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "infra/errors/errors.h"
#include "internal/util/paths.h"

namespace zelk::handler {

// A file that replaces `target` completely or not at all: bytes go to a
// temporary file beside it (folder created, mode 0600), renamed over the
// target by Commit. Destroyed without a successful Commit, it removes the
// temporary file and leaves the target as it was. Not thread-safe.
class ReplacingFile {
 public:
  static Expected<std::unique_ptr<ReplacingFile>> Create(const std::string& target);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  Status Write(std::string_view bytes);
  Status Commit();

 private:
  ReplacingFile(std::string target, std::string temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  const std::string target_;
  const std::string temp_;
  int fd_;  // -1 once closed
  bool committed_ = false;
};

using util::RealPathInside;

}  // namespace zelk::handler
