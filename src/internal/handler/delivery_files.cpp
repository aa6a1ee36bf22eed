/*
 * Writes a file's new content beside its target and swaps it in with a rename. Create opens the
 * temporary file, Write appends to it, and Commit flushes, closes and renames it. The descriptor
 * is closed once, by Commit or else by the destructor.
 */
#include "internal/handler/delivery_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/util/text.h"

namespace zelk::handler {

Expected<std::unique_ptr<ReplacingFile>> ReplacingFile::Create(const std::string& target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return zelk::Fail("create dir " + fs::path(target).parent_path().string() + ": " + ec.message());
  // The name lies in the target's own folder because rename does not work across file systems.
  std::string temp = target + ".part-" + util::GenerateShortUuid();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return zelk::Fail("create " + temp + ": " + std::strerror(errno));
  return std::unique_ptr<ReplacingFile>(new ReplacingFile(target, std::move(temp), fd));
}

ReplacingFile::~ReplacingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_.c_str());
}

Status ReplacingFile::Write(std::string_view bytes) {
  if (fd_ < 0) return zelk::Fail("write: file closed");
  // write may take fewer bytes than asked: when 4 of 10 are taken, the next round sends the
  // remaining 6.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return zelk::Fail(std::string("write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status ReplacingFile::Commit() {
  if (fd_ < 0) return zelk::Fail("commit: file closed");
  const bool synced = ::fsync(fd_) == 0;
  const int closed = ::close(fd_);
  // Set before the returns below, so that the destructor does not close the descriptor a second
  // time.
  fd_ = -1;
  if (!synced || closed != 0) return zelk::Fail(std::string("close: ") + std::strerror(errno));
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    return zelk::Fail("rename to " + target_ + ": " + std::strerror(errno));
  committed_ = true;
  return {};
}

}  // namespace zelk::handler
