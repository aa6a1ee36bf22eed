/*
 * Hashes media files under a cap on concurrent work, and decides from device and mount ids whether
 * something is still mounted at a path. The path text picks the mount directory below the mount
 * root, and with it the semaphore a hash waits on; the ids then settle whether that directory is a
 * real mount. Both id readers answer 0 for "unknown", which the checks treat as a case of its own.
 * The root's device is cached under a mutex.
 */
#include "internal/util/file.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <semaphore>

#include "infra/clock/clock.h"
#include "infra/keylock/keylock.h"
#include "infra/platformpath/platformpath.h"
#include "infra/zlog/zlog.h"
#include "internal/util/dirs.h"
#include "internal/util/filehash.h"
#include "internal/util/paths.h"

namespace zelk::util {

namespace {

std::string LocalTimeText() {
  std::time_t t = std::chrono::system_clock::to_time_t(clock::Now());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Gives the permit back however the hash ends.
class PermitGuard {
 public:
  explicit PermitGuard(std::counting_semaphore<>& sem) : sem_(sem) { sem_.acquire(); }
  ~PermitGuard() { sem_.release(); }
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;

 private:
  std::counting_semaphore<>& sem_;
};

}  // namespace

// Two separate counts, so hashes waiting on WebDAV mounts cannot use up the permits for local
// files.
struct File::Permits {
  Permits(int local, int webDav) : local(local), webDav(webDav) {}
  std::counting_semaphore<> local;
  std::counting_semaphore<> webDav;
};

// Uses lstat, so a symbolic link reports the device it lies on rather than its target's.
std::uint64_t CheckDev(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    zlog::Error("CheckDev Error getting file info: lstat {}: {}", path, std::strerror(errno));
    return 0;
  }
  auto dev = static_cast<std::uint64_t>(st.st_dev);
  zlog::Info("CheckDev: {}, dev: {}", path, dev);
  return dev;
}

std::uint64_t MountIdOf(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &st) != 0) return 0;
  // The kernel sets this bit only when it filled in the id; without it stx_mnt_id means nothing.
  if ((st.stx_mask & STATX_MNT_ID) == 0) return 0;
  return st.stx_mnt_id;
}

File::File(Options options)
    : mountRoot_(options.mountRoot.empty() ? platformpath::Path("/vol02") : CleanPath(options.mountRoot)),
      deviceId_(options.deviceId ? std::move(options.deviceId) : CheckDev),
      mountId_(options.mountId ? std::move(options.mountId) : MountIdOf),
      hash_(options.hash ? std::move(options.hash) : GetBlockHash),
      locks_(options.locks ? *options.locks : keylock::Default()),
      permits_(std::make_unique<Permits>(options.localPermits, options.webDavPermits)) {}

File::File() : File(Options{}) {}

File::~File() = default;

namespace {
syncx::Bound<File> boundFile;
}  // namespace

std::shared_ptr<File> File::Default() {
  // The bound instance is the owner's: answered without taking a share of it.
  if (File* bound = boundFile.Get()) return std::shared_ptr<File>(std::shared_ptr<File>(), bound);
  // With nothing bound, each call builds a separate File with its own permits and device cache, so
  // limits are not shared between such instances.
  return std::make_shared<File>(Options{});
}

FileBinding BindFile(File& file) {
  return {boundFile, file};
}

std::optional<FileHashResult> File::GetFileHashInLimit(const std::string& path) {
  zlog::Debug("GetFileHashInLimit: {}", path);
  if (PathNotExist(path)) {
    zlog::Error("[GetFileHashInLimit] file {} is not exist, ignore", path);
    return std::nullopt;
  }
  auto info = StatFile(path);
  if (!info) {
    zlog::Error("[GetFileHashInLimit] file {} stat error : {}", path, info.error().Text());
    return std::nullopt;
  }
  // Held until the function returns, so for a folder the search for its largest video counts
  // against the limit too.
  PermitGuard permit(GetWebDavMountPoint(path).empty() ? permits_->local : permits_->webDav);
  if (info->isDir) {
    auto largest = FindLargestVideo(path, "bdmv ");
    // A folder is represented by its largest video. A failed search is turned into a failed hash,
    // so the one check below covers both, and past it `largest` is known to hold a value.
    Expected<std::string> hash = largest ? hash_(largest->path) : Expected<std::string>(Fail(largest.error()));
    if (!hash) {
      zlog::Error("[GetFileHashInLimit] getDirMaxFileBlockHash error : {}", hash.error().Text());
      return std::nullopt;
    }
    return FileHashResult{std::move(*info), std::move(*hash), largest->chainSize};
  }
  auto hash = hash_(path);
  if (!hash) {
    zlog::Error("[GetFileHashInLimit] GetBlockHash error : {}", hash.error().Text());
    return std::nullopt;
  }
  std::int64_t size = info->size;
  return FileHashResult{std::move(*info), std::move(*hash), size};
}

// Works on the text alone. With the root "/vol02", "/vol02/1000-1-ab/x" gives "/vol02/1000-1-ab";
// the root itself gives false.
std::pair<std::string, bool> File::IsMountPoint(const std::string& path) const {
  const std::string prefix = mountRoot_ + "/";
  if (path.size() <= prefix.size() || !path.starts_with(prefix)) return {"", false};
  std::string_view rest = std::string_view(path).substr(prefix.size());
  std::string_view element = rest.substr(0, rest.find('/'));
  // "." and ".." are not mount directories, and would make the named lock and
  // the device check look outside the mount root.
  if (element.empty() || element == "." || element == "..") return {"", false};
  return {prefix + std::string(element), true};
}

std::string File::GetWebDavMountPoint(const std::string& path) const {
  auto [mount, ok] = IsMountPoint(path);
  if (!ok) return {};
  std::string_view name = std::string_view(mount).substr(mountRoot_.size() + 1);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dash = name.find('-', start);
    parts.push_back(name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // The directory name must split at its dashes into three or more parts, the second being "1":
  // "1000-1-ab" qualifies, "1000-2-ab" and "1000-1" do not.
  if (parts.size() >= 3 && parts[1] == "1") return mount;
  return {};
}

std::uint64_t File::RootDevice() {
  std::lock_guard lock(rootDeviceMu_);
  // A failed read leaves 0 in the cache, so the next call tries again.
  if (rootDevice_ == 0) rootDevice_ = deviceId_(mountRoot_);
  return rootDevice_;
}

bool File::MountPointDie(const std::string& path) {
  auto [mount, ok] = IsMountPoint(path);
  if (!ok) return false;
  zlog::Info("check mount point {} start at {}", mount, LocalTimeText());
  bool die = false;
  {
    // The name carries the mount directory, so checks of paths below one mount share a lock while
    // other mounts use their own.
    keylock::Handle lock = locks_.New("mount_point_die_" + mount);
    lock.Lock();
    // Without the root's device there is nothing to compare with, so the mount counts as dead.
    // With root device 5, a mount on 5 is dead and one on 7 is alive.
    if (std::uint64_t root = RootDevice(); root == 0) {
      zlog::Error("check {} device id error", mountRoot_);
      die = true;
    } else if (std::uint64_t dev = deviceId_(mount); dev == 0 || dev == root) {
      // On the root's own device the directory is a plain folder: the drive
      // is not mounted.
      zlog::Error("check {} device id error", mount);
      die = true;
    }
    lock.UnLock();
  }
  zlog::Info("check mount point {} end at {}", mount, LocalTimeText());
  return die;
}

// Climbs from the path towards "/" until the device or mount id changes. If "/vol1/media" and
// "/vol1" are on device 8 and "/" is on 2, the answer is "/vol1". An unreadable level gives an
// empty result, since a boundary there could be missed.
std::string File::MountPointOf(const std::string& path) {
  std::string dir = CleanPath(path);
  if (dir.empty() || dir.front() != '/') return {};
  std::uint64_t dev = deviceId_(dir);
  while (dir != "/") {
    const std::string parent = GetFileDirAndName(dir).first;
    const std::uint64_t up = deviceId_(parent);
    if (dev == 0 || up == 0) return {};
    if (up != dev || OtherMount(dir, parent)) return dir;
    dir = parent;
    // The parent's id is carried up, so each further level needs one device read, not two.
    dev = up;
  }
  return dir;
}

bool File::MountPointGone(const std::string& mountPoint) {
  const std::string dir = CleanPath(mountPoint);
  if (dir == "/") return false;
  const std::uint64_t dev = deviceId_(dir);
  const std::string parent = GetFileDirAndName(dir).first;
  // An unreadable directory counts as gone. So does one on its parent's device, unless the mount
  // ids show a separate mount.
  return dev == 0 || (dev == deviceId_(parent) && !OtherMount(dir, parent));
}

// Catches mounts that device numbers miss, such as a bind mount within one file system. If either
// id is unknown it answers false, leaving the decision to the device comparison.
bool File::OtherMount(const std::string& dir, const std::string& parent) {
  const std::uint64_t own = mountId_(dir);
  const std::uint64_t up = mountId_(parent);
  return own != 0 && up != 0 && own != up;
}

Expected<int> File::ExtractVolNumber(const std::string& path) {
  // Compiled once and deliberately never freed, so no destructor runs at exit while another thread
  // may still match.
  static const RE2& pattern = *new RE2(R"(/vol(\d+))");
  std::string digits;
  // Takes the first match anywhere in the path: "/data/vol12/x" gives 12.
  if (!RE2::PartialMatch(path, pattern, &digits)) return Fail("path format invalid");
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The pattern admits digits only, so what fails here is a number too large for int, such as
  // "/vol99999999999".
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail("number conversion failed: \"" + digits + "\": value out of range");
  }
  return value;
}

// The first match in list order wins, not the deepest, so the order of `dirs` matters when they
// nest. A trailing slash is dropped except from "/" itself.
std::string File::GetParentDirFromList(const std::vector<std::string>& dirs, const std::string& path) {
  for (const std::string& dir : dirs) {
    if (!IsSubdirectoryOf(path, dir)) continue;
    if (dir.size() > 1 && dir.back() == '/') return dir.substr(0, dir.size() - 1);
    return dir;
  }
  return {};
}

// Lists the parent folders from the top down: "/vol1/Movies/a.mkv" gives "/vol1" and
// "/vol1/Movies". A path ending in a slash keeps its last folder, because only the empty element
// after the slash is dropped.
std::vector<std::string> File::SplitPathToDirs(const std::string& path) {
  std::vector<std::string> dirs;
  auto last = path.rfind('/');
  if (last == std::string::npos) return dirs;
  std::string_view head = std::string_view(path).substr(0, last);  // drops the last element
  std::size_t i = 0;
  while (i <= head.size()) {
    std::size_t slash = head.find('/', i);
    if (slash == std::string_view::npos) slash = head.size();
    // Skips empty elements, which come from the leading slash and from doubled ones.
    if (slash > i) dirs.emplace_back(head.substr(0, slash));
    i = slash + 1;
  }
  return dirs;
}

}  // namespace zelk::util
