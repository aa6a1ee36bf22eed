// The main of the test binaries that hold the tests of several packages.
//
//   <area>_test [--zelk_test_files=a_test.cpp,b_test.cpp] [GoogleTest flags]
//
// With --zelk_test_files only the tests defined in those files run (paths
// relative to the source tree), further narrowed by --gtest_filter; that is
// how each package keeps test entries of its own. Without it every test runs.
//
// The worker pool and the named-lock table the packages reach are bound here
// for the whole run, as the process object binds them in the server; a test
// that waits for its own jobs binds a pool of its own inside.
//
// The process's platform root (ZELK_PLATFORM_ROOT) is set here, once, before
// any test runs: the server reads it once, so a test may not choose its own.
// It is a link a test points at its stand-in (testing::PlatformBinding).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "infra/keylock/keylock.h"
#include "infra/workerpool/pool.h"
#include "support/test_selection.h"

namespace {

// A fresh platform root: a link to a folder of its own, which passes /tmp
// through (a `tmp` link to /tmp) so that a path a test gives under a
// temporary folder reaches that folder once re-rooted. Returns the folder
// holding both, for removal at the end.
std::filesystem::path SetPlatformRoot() {
  namespace fs = std::filesystem;
  char dir[] = "/tmp/zelk-platform-XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  const fs::path base = dir;
  fs::create_directory(base / "idle");
  fs::create_directory_symlink("/tmp", base / "idle" / "tmp");
  fs::create_directory_symlink(base / "idle", base / "root");
  ::setenv("ZELK_PLATFORM_ROOT", (base / "root").c_str(), 1);
  return base;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path platformRoot = SetPlatformRoot();
  zelk::workerpool::BoundWorkerPool workers(zelk::workerpool::WorkerPoolOptions());
  zelk::keylock::BoundTable namedLocks;
  constexpr std::string_view kFlag = "--zelk_test_files=";
  std::vector<std::string> files;
  bool select = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kFlag)) {
      select = true;
      files = zelk::testsupport::SplitList(arg.substr(kFlag.size()), ',');
      continue;
    }
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  testing::InitGoogleMock(&count, args.data());

  if (select) {
    std::vector<zelk::testsupport::DefinedTest> tests;
    auto* unit = testing::UnitTest::GetInstance();
    for (int s = 0; s < unit->total_test_suite_count(); ++s) {
      const auto* suite = unit->GetTestSuite(s);
      for (int t = 0; t < suite->total_test_count(); ++t) {
        const auto* info = suite->GetTestInfo(t);
        tests.push_back({std::string(suite->name()) + "." + info->name(), info->file()});
      }
    }
    GTEST_FLAG_SET(filter, zelk::testsupport::SelectTests(tests, files, GTEST_FLAG_GET(filter)));
  }
  // Ends without taking the pool down: a job a test left running ends with
  // the program, as it ends with the server, instead of being waited for.
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(platformRoot, ignored);
  std::exit(status);
}
