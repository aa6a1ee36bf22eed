// Operations on media files that depend on where the file lies: the
// concurrency-limited media-file hash, and the checks on cloud-drive mounts.
//
// Cloud drives are mounted in directories directly below the mount root
// ("/vol02", re-rooted by ZELK_PLATFORM_ROOT in tests); a mount whose name,
// split at "-", has at least three parts and "1" as the second
// ("1000-1-abcdef") is a WebDAV mount, whose reads are remote and slow.
//
// All operations are thread-safe. The process binds one instance (BoundFile)
// that Default() answers; tests make their own with fakes for the device-id
// reader and the hasher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "internal/util/files.h"

namespace zelk::keylock {
class Table;
}

namespace zelk::util {

// The device id of the path's own entry (links not followed), logged at info
// level; 0 when the entry cannot be read.
std::uint64_t CheckDev(const std::string& path);

// The id of the mount the path's own entry lies on (links not followed); 0
// when it cannot be read or the system does not tell.
std::uint64_t MountIdOf(const std::string& path);

struct FileHashResult {
  FileInfo info;     // of the file, or of the disc folder
  std::string hash;  // GetBlockHash text
  std::int64_t size = 0;
};

class File {
 public:
  struct Options {
    std::string mountRoot{};  // empty: the platform's "/vol02"
    int localPermits = 30;
    int webDavPermits = 1;
    std::function<std::uint64_t(const std::string&)> deviceId{};      // empty: CheckDev
    std::function<std::uint64_t(const std::string&)> mountId{};       // empty: MountIdOf
    std::function<Expected<std::string>(const std::string&)> hash{};  // empty: GetBlockHash
    keylock::Table* locks = nullptr;                                  // empty: the process table
  };

  explicit File(Options options);
  File();
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The file operations the process bound (BoundFile); without one, an
  // instance of the default options made for the caller (its permits then
  // limit only its own calls).
  static std::shared_ptr<File> Default();

  // The hash of a video file or disc folder, taken under a permit (one of 30
  // for local paths, the single one for WebDAV mounts; callers wait for it).
  // A disc folder hashes its largest video and reports the sum of the sizes
  // of the files that in turn became the largest. Failures are logged and
  // give no value.
  std::optional<FileHashResult> GetFileHashInLimit(const std::string& path);

  // (mount root + "/" + first element below it, true) for a path below the
  // mount root, else ("", false).
  std::pair<std::string, bool> IsMountPoint(const std::string& path) const;
  // The mount point of `path` when it is a WebDAV mount, else "".
  std::string GetWebDavMountPoint(const std::string& path) const;
  // Whether the cloud-drive mount holding `path` is gone: its directory is
  // unreadable or on the mount root's own device. Checks of one mount run
  // one at a time (named lock "mount_point_die_" + mount point).
  bool MountPointDie(const std::string& path);

  // The mount point `path` (a real path) lies at or below: the nearest
  // folder at or above it whose device differs from its parent's, or that
  // lies on another mount than its parent (a bind mount of a folder of the
  // same file system) where the system tells mounts apart ("/" when none
  // does); empty when a device cannot be read.
  std::string MountPointOf(const std::string& path);
  // Whether the mount point `mountPoint` is not mounted now: on its parent's
  // device and mount, or unreadable. "/" is always mounted.
  bool MountPointGone(const std::string& mountPoint);

  // N of the first "/vol<N>" in the path. Errors: "path format invalid",
  // "number conversion failed: <reason>".
  static Expected<int> ExtractVolNumber(const std::string& path);
  // The first directory of `dirs` holding `path` (IsSubdirectoryOf), without
  // a trailing "/" ("/" stays "/"); "" when none does.
  static std::string GetParentDirFromList(const std::vector<std::string>& dirs, const std::string& path);
  // The ancestors of `path` from the top down, without the root and without
  // the path itself: "/a/b/c.mkv" -> {"/a", "/a/b"}, "a/b/c" -> {"a", "a/b"}.
  static std::vector<std::string> SplitPathToDirs(const std::string& path);

  const std::string& MountRoot() const { return mountRoot_; }

 private:
  struct Permits;
  std::uint64_t RootDevice();
  // Whether `dir` lies on another mount than `parent`, as far as the system
  // tells (false when it does not).
  bool OtherMount(const std::string& dir, const std::string& parent);

  const std::string mountRoot_;
  const std::function<std::uint64_t(const std::string&)> deviceId_;
  const std::function<std::uint64_t(const std::string&)> mountId_;
  const std::function<Expected<std::string>(const std::string&)> hash_;
  keylock::Table& locks_;
  std::unique_ptr<Permits> permits_;
  std::mutex rootDeviceMu_;
  std::uint64_t rootDevice_ = 0;  // guarded by rootDeviceMu_; 0 until first read successfully, then kept
};

// Makes `file` the one Default() answers for the binding's lifetime. Nests
// (syncx::Bound).
using FileBinding = syncx::Bound<File>::Binding;
[[nodiscard]] FileBinding BindFile(File& file);

// The file operations as the process keeps them: bound for Default() for
// their lifetime.
using BoundFile = syncx::BoundObject<File, BindFile>;

}  // namespace zelk::util
