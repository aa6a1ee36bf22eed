/*
 * Finds the NAS volumes by running df and parsing its table, lists a folder through
 * std::filesystem, and checks single files. RunCommand starts the program without a shell,
 * collects its output through a pipe and ends it at a deadline. Errors are logged and become an
 * empty result, except that a failing df still has its output parsed. The options can replace the
 * command runner and the folder black list, and an empty option selects the built-in one.
 */
#include "internal/pkg/storage_pool/storage_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "infra/platformpath/platformpath.h"
#include "infra/zlog/zlog.h"
#include "internal/pkg/dirblacklist/dirblacklist.h"

extern char** environ;

namespace zelk::storage_pool {
namespace {

namespace fs = std::filesystem;

// Takes the number as an argument because posix_spawnp returns its error instead of setting errno.
std::string ErrnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Whether a mount in the table is a data volume: "/vol<N>..." but not the
// system's "/vol0..." mounts, and no docker overlay.
bool IsVolume(const std::string& mount) {
  // The second prefix drops "/vol01" and "/vol02" but keeps "/vol1" and "/vol10".
  if (!mount.starts_with("/vol") || mount.starts_with("/vol0")) return false;
  // Both parts must occur: "/vol1/docker/overlay2/3f2a9c/merged" is dropped, "/vol3/overlay"
  // stays.
  return !(mount.find("/docker/") != std::string::npos && mount.find("/overlay") != std::string::npos);
}

}  // namespace

nlohmann::ordered_json FileInfo::ToJson() const {
  return {{"filename", Filename}, {"is_dir", IsDir}, {"zelk_name", ZelkName}, {"zelk_id", ZelkId}};
}

// ParsePoolList fills only the path and the type, so its pools show an empty name and zelk_id.
nlohmann::ordered_json StoragePool::ToJson() const {
  return {{"path", Path}, {"name", Name}, {"type", Type}, {"zelk_id", ZelkId}};
}

CommandOutput RunCommand(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
  CommandOutput out;
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of started programs; the copies made by
  // dup2 below stay open in the child.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.Failure = Error::Plain("pipe: " + ErrnoText(errno));
    return out;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // A command that reads its input gets end of file at once instead of waiting.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A group of its own, so a time-out ends whatever the command started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, which is why the kills below use -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    out.Failure = Error::Plain("start " + program + ": " + ErrnoText(spawned));
    return out;
  }

  // The steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // A hung file system must not hold the caller: the command is ended.
      ::kill(-pid, SIGKILL);
      out.Failure = Error::Plain(program + ": timed out");
      break;
    }
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    // Waits at most a second at a time, which also keeps a long timeout within int; the time left
    // is worked out again on each round.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      out.Failure = Error::Plain("poll: " + ErrnoText(errno));
      ::kill(-pid, SIGKILL);
      break;
    }
    // Nothing to read yet, or a signal interrupted the wait: go back and check the deadline.
    if (ready <= 0) continue;
    // Gives 0 only when every write end is closed, so the parent had to close its own after the
    // spawn. A background process that keeps the output open holds the loop until the deadline.
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.Output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  // Reached after a kill as well, so that the child is reaped and leaves no zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An earlier reason is kept; otherwise a time-out would be reported as "killed by a signal",
  // which is only its result.
  if (!out.Failure && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    out.Failure = Error::Plain(program + (WIFEXITED(status) ? ": exit status " + std::to_string(WEXITSTATUS(status))
                                                            : std::string(": killed by a signal")));
  }
  return out;
}

std::vector<StoragePool> ParsePoolList(std::string_view dfOutput) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = dfOutput.find('\n', start);
    lines.emplace_back(dfOutput.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::vector<StoragePool> pools;
  // The text after the last newline counts as a line, so a header alone makes two lines and a
  // header with one row makes three. With fewer than three, even the cloud root is left out.
  if (lines.size() < 3) return pools;
  // A message of the command comes before its header.
  const std::size_t first = lines[0].starts_with("df:") ? 2 : 1;
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::istringstream fields(lines[i]);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(std::move(w));
    // The mount point is the sixth word; shorter lines, such as the empty last one, are skipped.
    if (words.size() > 5 && IsVolume(words[5])) pools.push_back(StoragePool{.Path = words[5], .Type = kMountPoint});
  }
  // IsVolume has dropped any "/vol02" row of the table, so that row does not appear beside this
  // entry.
  pools.push_back(StoragePool{.Path = platformpath::Path(kCloudRoot), .Type = kMountPoint});
  return pools;
}

LinuxPoolManger::LinuxPoolManger(Options options) : options_(std::move(options)) {}

std::vector<StoragePool> LinuxPoolManger::GetPoolList() {
  CommandOutput df = options_.run ? options_.run("df", {"-l"}) : RunCommand("df", {"-l"});
  // Not a reason to stop: df can fail over one mount and still print the others.
  if (df.Failure) zlog::Error("df command error : {}", df.Failure->Text());
  return ParsePoolList(df.Output);
}

std::vector<FileInfo> LinuxPoolManger::GetFileList(const PoolFileListReq& req) {
  if (req.Path.empty()) return {};
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // The error code form does not throw, and ec is tested after opening and after each step. An
  // error halfway discards the entries read so far.
  for (fs::directory_iterator it(req.Path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    zlog::Error("read dir and list file error : {}", ec.message());
    return {};
  }
  // Plain string order, so capitals come before small letters: "Shows" before "a.srt".
  std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename().string(); });
  std::vector<FileInfo> out;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    // Follows symbolic links, so a link to a folder counts as a folder; if the type cannot be
    // read, the entry is listed as a file.
    const bool isDir = entry.is_directory(ec);
    // The whole path is checked: the list names folders by absolute path as
    // well as by name fragments.
    const std::string full = entry.path().string();
    if (isDir && (options_.isDirBlackList ? options_.isDirBlackList(full) : dirblacklist::IsDirBlackList(full))) {
      zlog::Debug("dir {} is in blacklist, ignore", name);
      continue;
    }
    out.push_back(FileInfo{.Filename = name, .IsDir = isDir});
  }
  return out;
}

std::optional<FileInfo> LinuxPoolManger::GetFile(const PoolFileListReq& req) {
  std::error_code ec;
  const fs::file_status st = fs::status(req.Path, ec);
  // Tested before ec, because a missing path can set ec as well and would then be logged as
  // another kind of error.
  if (st.type() == fs::file_type::not_found) {
    zlog::Error("GetFile not exist : {}", req.Path);
    return std::nullopt;
  }
  if (ec) {
    zlog::Error("get file info error : {}", ec.message());
    return std::nullopt;
  }
  // A link to a regular file passes, since status follows links, and is reported under the link's
  // name.
  if (st.type() != fs::file_type::regular) return std::nullopt;
  return FileInfo{.Filename = fs::path(req.Path).filename().string(), .IsDir = false};
}

LinuxPoolManger Manager() {
  return LinuxPoolManger(LinuxPoolManger::Options{});
}

}  // namespace zelk::storage_pool
