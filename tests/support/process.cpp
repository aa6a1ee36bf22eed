/*
 * Starts a program with fork and execve, sends its output to two files in the work folder and
 * reads them back on request. Wait collects the exit status and keeps it in status_, which Running
 * and the destructor rely on: once it is set, the child has been reaped and its pid must not be
 * used again. Run puts these steps together for a program that should end by itself.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/tempdir.h"

extern char** environ;

namespace zelk::testsupport {
namespace {
// Numbers the output files, so that children sharing a workDir don't overwrite each other's: the
// first gets -0.out and -0.err, the second -1.
std::atomic<int> counter{0};
}

Process::Process(std::vector<std::string> argv, const std::string& workDir, std::map<std::string, std::string> env) {
  const int n = counter.fetch_add(1);
  outPath_ = workDir + "/proc-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".out";
  errPath_ = workDir + "/proc-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".err";
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    // A variable that `env` also names is left out here, so the child gets only the value from
    // `env`.
    if (!env.contains(key)) envStrings.push_back(entry);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // These point into the strings of argv and envStrings, so neither may change before execve. They
  // are built before the fork to keep allocation out of the child.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Child: fresh signal state, output to files.
    sigset_t none;
    // A blocked signal mask and an ignored SIGPIPE would otherwise survive execve into the
    // program.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // 126 tells a folder that can't be entered from 127, a program that can't be started. A
    // relative argv[0] is looked up from workDir, and execve doesn't search PATH.
    if (::chdir(workDir.c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void Process::Signal(int sig) const {
  ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code of 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Tested after waitpid, so a timeout of 0 still polls once, which Running needs.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::Running() {
  return !Wait(std::chrono::milliseconds(0));
}

std::string Process::Stdout() const {
  return ReadFile(outPath_);
}
std::string Process::Stderr() const {
  return ReadFile(errPath_);
}

RunResult Run(std::vector<std::string> argv, const std::string& workDir, std::map<std::string, std::string> env,
              std::chrono::milliseconds timeout) {
  Process p(std::move(argv), workDir, std::move(env));
  RunResult r;
  auto status = p.Wait(timeout);
  // -1 means the timeout passed; the output is then what was written so far, and p's destructor
  // kills the child on return.
  r.status = status.value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

bool TcpPortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int ThreadsNamed(const std::string& name) {
  const std::string kept = name.substr(0, 15);
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == kept) ++n;
  }
  return n;
}

}  // namespace zelk::testsupport
