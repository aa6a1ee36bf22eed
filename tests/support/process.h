// A child process with its output captured to files, for tests that run the
// real server or the stand-in program. The destructor kills and reaps it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelk::testsupport {

// How many threads of this process are named `name` now (as the system keeps
// names: cut to 15 characters).
int ThreadsNamed(const std::string& name);

class Process {
 public:
  // Starts `argv` with the current environment plus `env`, its standard
  // output and error going to files in `workDir` (which is also its cwd).
  Process(std::vector<std::string> argv, const std::string& workDir, std::map<std::string, std::string> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status (or 128 + signal); nullopt when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

// Runs to completion (or kills after `timeout`); answers status, stdout, stderr.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult Run(std::vector<std::string> argv, const std::string& workDir, std::map<std::string, std::string> env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// True when something accepts connections on 127.0.0.1:port.
bool TcpPortOpen(int port);

}  // namespace zelk::testsupport
