#include "internal/handler/delivery_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::handler {

Expected<std::unique_ptr<ReplacingFile>> ReplacingFile::Create(const std::string& target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return Fail("create dir " + fs::path(target).parent_path().string() + ": " + ec.message());
  std::string temp = target + ".part-" + util::GenerateShortUuid();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("create " + temp + ": " + std::strerror(errno));
  return std::unique_ptr<ReplacingFile>(new ReplacingFile(target, std::move(temp), fd));
}

ReplacingFile::~ReplacingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_.c_str());
}

Status ReplacingFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Fail("write: file closed");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status ReplacingFile::Commit() {
  if (fd_ < 0) return Fail("commit: file closed");
  const bool synced = ::fsync(fd_) == 0;
  const int closed = ::close(fd_);
  fd_ = -1;
  if (!synced || closed != 0) return Fail(std::string("close: ") + std::strerror(errno));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return Fail("rename to " + target_ + ": " + std::strerror(errno));
  committed_ = true;
  return {};
}

bool RealPathInside(const std::string& folder, const std::string& path) {
  namespace fs = std::filesystem;
  if (folder.empty() || path.empty()) return false;
  std::error_code ec;
  const std::string realFolder = fs::weakly_canonical(util::CleanPath(folder), ec).string();
  if (ec) return false;
  const std::string realPath = fs::weakly_canonical(util::CleanPath(path), ec).string();
  if (ec) return false;
  return realPath != realFolder && util::IsSubdirectoryOf(realPath, realFolder);
}

}  // namespace zelk::handler
