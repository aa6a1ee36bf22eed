// The main of the test binaries that hold the tests of several packages.
//
//   <area>_test [--zelk_test_files=a_test.cpp,b_test.cpp] [GoogleTest flags]
//
// With --zelk_test_files only the tests defined in those files run (paths
// relative to the source tree), further narrowed by --gtest_filter; that is
// how each package keeps test entries of its own. Without it every test runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_selection.h"

int main(int argc, char** argv) {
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
  return RUN_ALL_TESTS();
}
