// Files used because of a name found on disk (subtitles, NFO files, local
// artwork, videos): opened first, then judged by what was opened, so a link
// swapped in after a check on the path cannot redirect the read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "infra/errors/errors.h"

namespace zelk::util {

// An open regular file; owns its descriptor. Move-only.
class OpenedFile {
 public:
  OpenedFile() = default;
  OpenedFile(int fd, const struct stat& st, std::string realPath) : fd_(fd), st_(st), real_(std::move(realPath)) {}
  ~OpenedFile();
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  int Fd() const { return fd_; }
  // Hands the descriptor to a new owner (a streamed body).
  int Release();
  // Another descriptor of the same open file, with its own owner: one opened
  // file answered to several requests. Reads go by offset, so the two do
  // not disturb each other.
  Expected<OpenedFile> Duplicate() const;
  std::uint64_t Size() const { return static_cast<std::uint64_t>(st_.st_size); }
  // Modification time in nanoseconds since the epoch.
  std::int64_t ModTimeNanos() const;
  // The opened file's path, every link resolved.
  const std::string& RealPath() const { return real_; }

 private:
  int fd_ = -1;
  struct stat st_ {};
  std::string real_;
};

// Opens `path` for reading (non-blocking, so that a FIFO planted under the
// name cannot hold the caller), then requires what was opened to be a
// regular file whose real path, taken from the descriptor, `inside` accepts.
// Errors say why. Every byte the caller uses must come from the answer.
Expected<OpenedFile> OpenRegularFile(const std::string& path,
                                     const std::function<bool(const std::string& realPath)>& inside);

// The file's bytes from its start; more than `maxBytes` is an error.
Expected<std::string> ReadOpened(const OpenedFile& file, std::size_t maxBytes);

// Test seam: `hook` runs with the path just before each OpenRegularFile
// opens it, after whatever checks the caller made on the path. Empty resets.
void SetBeforeOpenHookForTest(std::function<void(const std::string& path)> hook);

}  // namespace zelk::util
