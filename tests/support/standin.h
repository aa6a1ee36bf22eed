// Test helper: runs the stand-in program on a fresh temporary root with a
// scenario, waits until it listens, and reads its journal. Header-only; used
// by tests only.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

extern char** environ;

namespace zelk::testing {

class Standin {
 public:
  explicit Standin(const nlohmann::json& scenario) {
    char dir[] = "/tmp/zelk-standin-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = dir;
    scenarioPath_ = root_ + "/scenario.json";
    journalPath_ = root_ + "/journal.jsonl";
    WriteScenario(scenario);
    // Debian's interpreter when present: a version-manager shim in PATH can
    // cost a second per start.
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {
        python, ZELK_STANDIN_PATH, "--scenario", scenarioPath_, "--root",
        root_,  "--journal",       journalPath_, "--parent",    std::to_string(::getpid())};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the stand-in");
    }
    const bool ready = testsupport::Eventually([&] { return std::filesystem::exists(root_ + "/standin.ready"); },
                                               std::chrono::seconds(20));
    if (!ready) throw std::runtime_error("the stand-in did not get ready");
  }

  ~Standin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  const std::string& Root() const { return root_; }
  std::string BrokerSocket() const { return root_ + "/run/zelk_app_cgi/rpcbroker"; }

  // Every journal line so far. A line the stand-in is still writing may be
  // read in part; until its newline is there it is left for the next read.
  std::vector<nlohmann::json> Journal() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(journalPath_);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end > start) out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    }
    return out;
  }
  // How many lines the journal holds, without reading them into memory.
  std::size_t JournalSize() const {
    std::ifstream in(journalPath_);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
    return n;
  }
  // Journal lines whose member `key` equals `value`.
  std::vector<nlohmann::json> JournalWhere(const std::string& key, const nlohmann::json& value) const {
    std::vector<nlohmann::json> out;
    for (auto& j : Journal()) {
      if (j.contains(key) && j[key] == value) out.push_back(j);
    }
    return out;
  }

  // Replaces the faults of the running stand-in and waits until it took them.
  void SetFaults(const nlohmann::json& faults) {
    scenario_["faults"] = faults;
    WriteScenario(scenario_);
    const auto before = JournalWhere("event", "reload").size();
    ::kill(pid_, SIGHUP);
    // A generous bound: on a loaded machine the stand-in may wait long for a
    // processor; the journal line, not the time, says it is done.
    if (!testsupport::Eventually([&] { return JournalWhere("event", "reload").size() > before; },
                                 std::chrono::seconds(60))) {
      throw std::runtime_error("the stand-in did not reload");
    }
  }

  // Lets the first `n` answers held by the fault "hold" go.
  void ReleaseHeld(int n) {
    const std::string path = root_ + "/released", tmp = path + ".tmp";
    std::ofstream(tmp) << n;
    std::filesystem::rename(tmp, path);
  }

 private:
  void WriteScenario(const nlohmann::json& scenario) {
    scenario_ = scenario;
    const std::string tmp = scenarioPath_ + ".tmp";
    std::ofstream(tmp) << scenario.dump(2);
    std::filesystem::rename(tmp, scenarioPath_);
  }

  std::string root_;
  std::string scenarioPath_;
  std::string journalPath_;
  nlohmann::json scenario_;
  pid_t pid_ = -1;
};

// Points the process's platform root (a link the test main sets up) at a
// stand-in's root while it lives, so that the fixed platform paths the code
// re-roots reach that stand-in; the earlier target comes back at the end. A
// `tmp` link in the stand-in's root keeps paths under /tmp passing through.
// Ends before the stand-in it points at.
class PlatformBinding {
 public:
  explicit PlatformBinding(const Standin& standin) {
    const char* root = std::getenv("ZELK_PLATFORM_ROOT");
    if (root == nullptr || !std::filesystem::is_symlink(root)) {
      throw std::runtime_error("the test main set no platform root to point at a stand-in");
    }
    link_ = root;
    previous_ = std::filesystem::read_symlink(link_);
    const std::filesystem::path passThrough = std::filesystem::path(standin.Root()) / "tmp";
    if (!std::filesystem::is_symlink(passThrough)) std::filesystem::create_directory_symlink("/tmp", passThrough);
    PointAt(standin.Root());
  }
  ~PlatformBinding() { PointAt(previous_); }
  PlatformBinding(const PlatformBinding&) = delete;
  PlatformBinding& operator=(const PlatformBinding&) = delete;

 private:
  // Replaces the link in one step: the code never finds it missing.
  void PointAt(const std::filesystem::path& target) {
    const std::filesystem::path next = link_.string() + ".next";
    std::filesystem::remove(next);
    std::filesystem::create_directory_symlink(target, next);
    std::filesystem::rename(next, link_);
  }

  std::filesystem::path link_;
  std::filesystem::path previous_;
};

}  // namespace zelk::testing
