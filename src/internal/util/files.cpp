/*
 * Reads file metadata, lists directories, and writes or copies files by replacing the target in
 * one step. Both writers pass a fill function to ReplaceAtomically, which creates the temporary
 * file, has it filled, and then renames or removes it. Single lookups and listings build their
 * FileInfo through the same conversion, so the fields agree. Listing logs its failures and returns
 * what it has, while the other operations hand errors back.
 */
#include "internal/util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "infra/filex/filex.h"
#include "infra/zlog/zlog.h"
#include "internal/util/dirs.h"
#include "internal/util/paths.h"

namespace zelk::util {

namespace {

// Takes the errno value as an argument, so the string building in here cannot change it.
Error OsError(std::string_view op, const std::string& path, int err) {
  return Error::Plain(std::string(op) + " " + path + ": " + std::strerror(err));
}

FileInfo FromStat(std::string name, const struct stat& st) {
  FileInfo info;
  info.name = std::move(name);
  info.size = static_cast<std::int64_t>(st.st_size);
  info.mode = st.st_mode;
  // Seconds and nanoseconds are added first and then cut to the system clock's own tick.
  info.modTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.isDir = S_ISDIR(st.st_mode);
  return info;
}

// Closes the descriptor at scope end on every return path. A copy would close it a second time, so
// keep it a plain local.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// write may accept only part of the data, so the loop moves on by what was taken. Empty data
// succeeds without a call.
Status WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", path, errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Writes through `fill` into a temporary file beside `path`, then renames it
// over `path`. The temporary file is removed on any failure.
Status ReplaceAtomically(const std::string& path, const std::function<Status(int fd, const std::string& tmp)>& fill) {
  auto [dir, name] = GetFileDirAndName(path);
  if (name.empty()) return Fail(OsError("open", path, EISDIR));
  if (PathNotExist(dir)) {
    filex::CreateOptions options;
    options.DPerm = 0700;
    options.AutoCreateParent = true;
    options.ParentPerm = 0700;
    if (auto s = filex::CreateDir(dir, options); !s) return s;
  }
  // In the target's own directory, because rename cannot cross file systems.
  std::string tmp = dir + "/." + name + ".XXXXXX";
  // Replaces the six X in `tmp` itself, so the rename and unlink below use the real name.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) return Fail(OsError("open", path, errno));
  FdCloser closer{fd};
  Status s = fill(fd, tmp);
  // Only a completely filled file is renamed. Until then, readers of `path` see the old content.
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = Fail(OsError("rename", path, errno));
  if (!s) ::unlink(tmp.c_str());
  return s;
}

}  // namespace

Expected<FileInfo> StatFile(const std::string& path, bool followLinks) {
  struct stat st {};
  // On a dangling link stat fails, while lstat describes the link itself.
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Fail(OsError(followLinks ? "stat" : "lstat", path, errno));
  return FromStat(std::string(Base(path)), st);
}

std::vector<FileInfo> ListFiles(const std::string& dir) {
  std::vector<FileInfo> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) {
    zlog::Error("open dir {} error : {}", dir, OsError("open", dir, errno).Text());
    return out;
  }
  // Belongs to the directory stream, which closes it, so it must not be closed separately.
  const int dirFd = ::dirfd(d.get());
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(d.get());
    if (entry == nullptr) {
      if (errno != 0) zlog::Error("read dir {} error : {}", dir, OsError("readdirent", dir, errno).Text());
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links are described as themselves, so a link to a folder has isDir false.
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while listing
      zlog::Error("read dir {} error : {}", dir, OsError("lstat", dir + "/" + std::string(name), errno).Text());
      break;
    }
    out.push_back(FromStat(std::string(name), st));
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view data) {
  return ReplaceAtomically(path,
                           [&](int fd, const std::string& tmp) { return WriteAll(fd, data.data(), data.size(), tmp); });
}

Status CopyFile(const std::string& source, const std::string& target) {
  // Opened before the target is touched, so a missing source creates neither folders nor a
  // temporary file.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(OsError("open", source, errno));
  FdCloser closer{in};
  // Source and target may be the same path: the old file stays readable through `in` until the
  // copy is renamed over it.
  return ReplaceAtomically(target, [&](int fd, const std::string& tmp) -> Status {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(OsError("read", source, errno));
      }
      // End of the source. An empty source gives an empty target.
      if (n == 0) return {};
      if (auto s = WriteAll(fd, buffer.data(), static_cast<std::size_t>(n), tmp); !s) return s;
    }
  });
}

}  // namespace zelk::util
