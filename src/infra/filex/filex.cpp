/*
 * Creates files and directories under a policy for existing targets and missing parents, and
 * strips group and other permissions from a tree. Both create functions complete their options,
 * settle the target path, check the parent and only then create; an earlier step may end the call
 * with success and nothing made. The permission pass walks the tree without following links and
 * changes modes either on the walking thread or through a bounded queue served by workers. Those
 * workers share a stop source and one slot for the first error.
 */
#include "infra/filex/filex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "infra/syncx/bounded_queue.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"

namespace zelk::filex {
namespace {

namespace fs = std::filesystem;

// The code is a parameter so that a caller can save errno before another call overwrites it, as
// ChmodOwnerOnly does around close, or report one that no call set, as MkdirAll does with ENOTDIR.
Error Errno(std::string_view op, const std::string& path, int err) {
  return Error::Plain(std::string(op) + " " + path + ": " + std::strerror(err));
}

TargetExistsRenameFunc DefaultRename() {
  return LoopUntilNoConflictTargetRename(50);
}

// A mode of 0 counts as unset, so a caller cannot ask for it. A given OnTargetExists is called
// here whether or not the path exists, to learn if a rename function is needed; ChooseTarget calls
// it again when the target does exist.
CreateOptions Complete(CreateOptions o, const std::string& path, std::optional<int>& askedAction) {
  if (o.FPerm == 0) o.FPerm = 0644;
  if (o.DPerm == 0) o.DPerm = 0755;
  if (o.OnTargetExists) {
    askedAction = o.OnTargetExists(path);
    if (*askedAction == TargetExistsRename && !o.OnTargetRename) o.OnTargetRename = DefaultRename();
  } else {
    // Without OnTargetExists the default policy applies as a whole, including its rename function.
    o.OnTargetExists = [](const std::string&) { return static_cast<int>(TargetExistsRename); };
    o.OnTargetRename = DefaultRename();
  }
  if (o.AutoCreateParent && o.ParentPerm == 0) o.ParentPerm = 0755;
  return o;
}

// Skip and AlreadyDir both end a creation with success. AlreadyDir comes up only for directory
// creation, so CreateFile need not test for it.
enum class Choice { Create, Skip, AlreadyDir };

// Picks the path to create; `isDir` lets an existing directory satisfy a
// directory creation instead of spawning a numbered sibling.
Expected<Choice> ChooseTarget(const CreateOptions& o, std::string& target, bool isDir) {
  auto exists = PathExists(target);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Choice::Create;
  int action = o.OnTargetExists(target);
  // stat follows links, so a link to a directory counts as an existing directory.
  struct stat st {};
  bool existingDir = ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  switch (action) {
    case TargetExistsRemove: {
      std::error_code ec;
      // Removes a directory with everything in it, not just an empty one.
      fs::remove_all(target, ec);
      if (ec) return Fail("remove " + target + ": " + ec.message());
      return Choice::Create;
    }
    case TargetExistsRename: {
      // CreateDir on an existing directory "logs" is thus already satisfied, while CreateFile on
      // the same path goes on to "logs_1" under the default rename.
      if (isDir && existingDir) return Choice::AlreadyDir;
      auto renamed = o.OnTargetRename ? o.OnTargetRename(target) : DefaultRename()(target);
      if (!renamed) return Fail(renamed.error());
      // The caller's target changes, so the new entry is created under the returned name.
      target = *renamed;
      return Choice::Create;
    }
    case TargetExistsSkip:
      return Choice::Skip;
    // Other actions create at the existing path: CreateFile opens a file there and keeps its
    // content, while CreateDir fails with EEXIST if a non-directory is in the way.
    default:
      if (isDir && existingDir) return Choice::AlreadyDir;
      return Choice::Create;
  }
}

// Creates missing ancestors first: for "/a/b/c" with only "/a" present it makes "/a/b", then
// "/a/b/c". `perm` applies to each directory created, reduced by the umask; existing ones keep
// their mode.
Status MkdirAll(const fs::path& dir, mode_t perm) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Errno("mkdir", dir.string(), ENOTDIR));
  }
  // The root is its own parent path, so the comparison ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = MkdirAll(dir.parent_path(), perm); !s) return s;
  }
  while (::mkdir(dir.c_str(), perm) != 0) {
    if (errno == EINTR) continue;
    // The directory may have appeared since the stat above, made by another process or, for a path
    // such as "a/b/", by the recursion on "a/b".
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Errno("mkdir", dir.string(), errno));
  }
  return {};
}

// Returns true to go on, false to stop; a missing parent without automatic
// creation is "stop with success".
Expected<bool> CheckParent(const CreateOptions& o, const std::string& target) {
  fs::path parent = fs::path(target).parent_path();
  // A bare file name has no parent part and lies in the current directory.
  if (parent.empty()) return true;
  auto exists = PathExists(parent.string());
  if (!exists) return Fail(exists.error());
  if (*exists) return true;
  if (!o.AutoCreateParent) return false;
  if (auto s = MkdirAll(parent, o.ParentPerm); !s) return Fail(s.error());
  return true;
}

}  // namespace

// Sets the same values that Complete would fill in, and also turns on parent creation, which
// Complete leaves as given.
CreateOptions DefaultCreateOptions() {
  CreateOptions o;
  o.FPerm = 0644;
  o.DPerm = 0755;
  o.OnTargetExists = [](const std::string&) { return static_cast<int>(TargetExistsRename); };
  o.OnTargetRename = DefaultRename();
  o.AutoCreateParent = true;
  o.ParentPerm = 0755;
  return o;
}

Expected<bool> PathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a leading component is not a directory, so nothing can exist at the path.
  // Other errors, such as EACCES, leave the question open and are returned as failures. A link
  // whose target is missing counts as absent, because stat follows it.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(Errno("stat", path, errno));
}

// Success does not promise a file at `path`: the policy may skip, the file may get another name,
// or the parent may be missing with automatic creation off.
Status CreateFile(const std::string& path, CreateOptions options) {
  std::optional<int> asked;
  CreateOptions o = Complete(std::move(options), path, asked);
  std::string target = path;
  auto choice = ChooseTarget(o, target, false);
  if (!choice) return Fail(choice.error());
  if (*choice == Choice::Skip) return {};
  // The parent checked is the one of the path asked for, as callers expect.
  auto goOn = CheckParent(o, path);
  if (!goOn) return Fail(goOn.error());
  if (!*goOn) return {};
  int fd;
  do {
    // There is no O_TRUNC, so a file already at the target keeps its content. FPerm takes effect
    // only when the file is created, reduced by the umask.
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, o.FPerm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Errno("open", target, errno));
  ::close(fd);
  return {};
}

Status CreateDir(const std::string& path, CreateOptions options) {
  std::optional<int> asked;
  CreateOptions o = Complete(std::move(options), path, asked);
  std::string target = path;
  auto choice = ChooseTarget(o, target, true);
  if (!choice) return Fail(choice.error());
  if (*choice != Choice::Create) return {};
  // Checks the parent of the chosen target, since a rename function may have moved it to another
  // directory.
  auto goOn = CheckParent(o, target);
  if (!goOn) return Fail(goOn.error());
  if (!*goOn) return {};
  while (::mkdir(target.c_str(), o.DPerm) != 0) {
    if (errno == EINTR) continue;
    struct stat st {};
    // Another process may have made the directory since ChooseTarget looked; that satisfies the
    // request too.
    if (errno == EEXIST && ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Errno("mkdir", target, errno));
  }
  return {};
}

// Tries path_1, path_2 and so on up to `attempts`: if "a.txt_1" exists, "a.txt" becomes "a.txt_2".
// With attempts of zero or less it always fails. onSuccess runs when a free name is found, before
// anything is created there.
TargetExistsRenameFunc LoopUntilNoConflictTargetRename(int attempts, OnEntryRenameSuccessFunc onSuccess) {
  return [attempts, onSuccess = std::move(onSuccess)](const std::string& path) -> Expected<std::string> {
    for (int i = 1; i <= attempts; ++i) {
      std::string candidate = path + "_" + std::to_string(i);
      auto exists = PathExists(candidate);
      if (!exists) return Fail(exists.error());
      if (!*exists) {
        if (onSuccess) onSuccess(path, candidate);
        return candidate;
      }
    }
    return Fail("path conflict, too many retries");
  };
}

TargetExistsRenameFunc LoopUntilNoConflictEntryRename(int attempts, OnEntryRenameSuccessFunc onSuccess) {
  return LoopUntilNoConflictTargetRename(attempts, std::move(onSuccess));
}

// Appends the suffix without looking whether that name exists, so it cannot fail for a conflict.
TargetExistsRenameFunc PlusSuffixEntryRename(std::string suffix, OnEntryRenameSuccessFunc onSuccess) {
  return
      [suffix = std::move(suffix), onSuccess = std::move(onSuccess)](const std::string& path) -> Expected<std::string> {
        std::string next = path + suffix;
        if (onSuccess) onSuccess(path, next);
        return next;
      };
}

namespace {

// One unit of work for the workers; the mode is the one the walk's lstat saw, so a worker need not
// look it up again.
struct Entry {
  std::string path;
  mode_t mode = 0;
};

// Visits the root, then the tree in lexical order per directory, without
// following links. `visit` answers false to stop; walk failures go through
// `onWalkError` the same way.
bool Walk(const fs::path& dir, const std::function<bool(const std::string&, const Error*, const struct stat*)>& visit) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    Error e = Errno("lstat", dir.string(), errno);
    return visit(dir.string(), &e, nullptr);
  }
  // A directory is visited before it is read. The mode change keeps the owner's bits, so the
  // owner's access needed for the descent is not lost.
  if (!visit(dir.string(), nullptr, &st)) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  std::vector<std::string> names;
  std::error_code ec;
  // Names are gathered first, so the directory handle is closed before the recursion and deep
  // trees do not hold one open per level.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    Error e = Error::Plain("readdir " + dir.string() + ": " + ec.message());
    // If the visitor accepts the read error, the walk goes on with the names read before it.
    if (!visit(dir.string(), &e, nullptr)) return false;
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!Walk(dir / name, visit)) return false;
  }
  return true;
}

// Never follows a link: the walk looked at the entry with lstat, but a link
// may have been swapped in since. The no-follow form changes the entry
// itself through a descriptor (O_PATH | O_NOFOLLOW) and refuses a link, which
// is then left alone like the links the walk skips.
Status ChmodOwnerOnly(const std::string& path, mode_t mode) {
  // The mask keeps the owner's bits alone: 0754 becomes 0700 and 0644 becomes 0600. Setuid, setgid
  // and sticky bits go as well, so 04755 becomes 0700.
  if (::fchmodat(AT_FDCWD, path.c_str(), mode & 0700, AT_SYMLINK_NOFOLLOW) == 0) return {};
  if (errno != EOPNOTSUPP) return Fail(Errno("chmod", path, errno));
  // Either a link (left alone), or no /proc, through which the C library
  // reaches the entry from its O_PATH descriptor: then a plain descriptor,
  // opened without following (ELOOP on a link) and without blocking on a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? Status{} : Fail(Errno("chmod", path, errno));
  const int rc = ::fchmod(fd, mode & 0700);
  // Saved because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(Errno("chmod", path, err));
  return {};
}

}  // namespace

// Null options mean the defaults, and a Concurrency of zero or less means the processor limit. The
// root is examined with lstat too, so a root that is itself a link is left alone with all behind
// it.
Status RemoveGroupOthersPermissionsWithOptions(const std::string& root, const RemovePermOptions* options) {
  RemovePermOptions opts = options ? *options : RemovePermOptions{};
  if (opts.Concurrency <= 0) opts.Concurrency = static_cast<int>(workerpool::ProcessorLimit());
  std::stop_token stop = opts.Context;
  // True means the failure is accepted and the run goes on; without OnError the first failure ends
  // it. In the concurrent form the walking thread and several workers may call OnError at the same
  // time, so it must be thread-safe.
  auto goOnAfter = [&](const std::string& path, const Error& e) { return opts.OnError && opts.OnError(path, e); };
  Status result;
  auto cancelled = [&](const std::string& path, const char* message) {
    zlog::Entry().WithField("path", path).WithField("reason", "context canceled").Warn("{}", message);
    result = Fail("context canceled");
  };

  if (opts.Concurrency == 1) {
    Walk(root, [&](const std::string& path, const Error* walkError, const struct stat* st) {
      if (walkError) {
        if (goOnAfter(path, *walkError)) return true;
        result = Fail(*walkError);
        return false;
      }
      if (stop.stop_requested()) {
        cancelled(path, "RemoveGroupOthersPermissions: operation incomplete, context canceled");
        return false;
      }
      if (S_ISLNK(st->st_mode)) return true;
      if (auto s = ChmodOwnerOnly(path, st->st_mode); !s) {
        if (goOnAfter(path, s.error())) return true;
        result = s;
        return false;
      }
      return true;
    });
    return result;
  }

  // Concurrent form: this thread walks, the workers change modes. The first
  // worker failure wins and stops everyone.
  std::stop_source workStop;
  // A separate source lets a worker failure stop the run without touching the caller's token. If
  // the caller has already requested a stop, the callback runs right here.
  std::stop_callback follow(stop, [&] { workStop.request_stop(); });
  // Bounds the entries waiting between walk and workers: with 4 workers, 8.
  syncx::BoundedQueue<Entry> queue(static_cast<std::size_t>(opts.Concurrency) * 2);
  std::mutex errorMu;
  std::optional<Error> firstWorkerError;  // guarded by errorMu
  // Declared after the queue, the mutex and the error slot, so that the threads are joined before
  // anything they use is destroyed.
  std::vector<std::jthread> workers;
  for (int i = 0; i < opts.Concurrency; ++i) {
    workers.emplace_back([&] {
      while (auto item = queue.Pop()) {
        if (workStop.stop_requested()) {
          zlog::Entry()
              .WithField("last_path", item->path)
              .WithField("reason", "context canceled")
              .Warn("RemoveGroupOthersPermissions: worker incomplete, context canceled");
          return;
        }
        if (auto s = ChmodOwnerOnly(item->path, item->mode); !s) {
          if (goOnAfter(item->path, s.error())) continue;
          std::lock_guard lock(errorMu);
          if (!firstWorkerError) {
            firstWorkerError = s.error();
            // Stops the other workers and also the walk, which may be waiting in Push with this
            // token.
            workStop.request_stop();
          }
          return;
        }
      }
    });
  }
  Walk(root, [&](const std::string& path, const Error* walkError, const struct stat* st) {
    if (walkError) {
      if (goOnAfter(path, *walkError)) return true;
      result = Fail(*walkError);
      return false;
    }
    if (workStop.stop_requested()) {
      cancelled(path, "RemoveGroupOthersPermissions: walk incomplete, context canceled");
      return false;
    }
    if (S_ISLNK(st->st_mode)) return true;
    if (!queue.Push(Entry{path, st->st_mode}, workStop.get_token())) {
      cancelled(path, "RemoveGroupOthersPermissions: task queue incomplete, context canceled");
      return false;
    }
    return true;
  });
  // Must come before the join: it tells workers waiting in Pop that no more entries will arrive.
  queue.Close();
  workers.clear();  // joins
  std::lock_guard lock(errorMu);
  // Takes precedence over `result`: after a worker failure the walk usually stops with "context
  // canceled", which would hide the real cause.
  if (firstWorkerError) return Fail(*firstWorkerError);
  return result;
}

}  // namespace zelk::filex
