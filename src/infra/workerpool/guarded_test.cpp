/*
 * Checks that RunGuarded tells whether a job succeeded and that its log line names what was
 * thrown. The suite picks a log path in a temporary directory, each test's set-up points the
 * process log there, and the table test compares the file's text before and after a call. A second
 * test holds CurrentStack to its limit.
 */
#include "infra/workerpool/guarded.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "infra/zlog/zlog.h"
#include "support/tempdir.h"

namespace zelk::workerpool {
namespace {

// A logger of its own would not see RunGuarded's lines: it writes to the
// process log, so the process log goes to a temporary file here.
class GuardedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, so that the directory outlives this function: the tests and the process log go on
    // using the path after it returns.
    static const testsupport::TempDir dir;
    path_ = dir / "guarded.log";
  }
  void SetUp() override {
    if (zlog::Logger::Default().Path() != path_) {
      ASSERT_TRUE(zlog::Logger::Default().Open(path_, zlog::RotationOptions{.maxBytes = 0}));
    }
  }
  static std::string ReadLog() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static inline std::string path_;
};

struct CustomFailure {};

TEST_F(GuardedTest, ReturnsWhetherTheJobSucceededAndLogsWhatWasThrown) {
  struct Case {
    const char* name;
    std::function<void()> job;
    bool ok;
    const char* logged;  // nullptr: nothing logged
  };
  // The library chooses the text of std::out_of_range, so that row stops at the type name.
  const Case cases[] = {
      {"quiet", [] {}, true, nullptr},
      {"std", [] { throw std::runtime_error("disk gone"); }, false,
       "handle(std) recover error : std::runtime_error: disk gone"},
      {"range", [] { (void)std::string("ab").at(5); }, false, "handle(range) recover error : std::out_of_range: "},
      {"int", [] { throw 42; }, false, "handle(int) recover error : int"},
      {"custom", [] { throw CustomFailure{}; }, false, "CustomFailure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one log, so only the text past this size counts for the current one.
    const auto before = ReadLog().size();
    EXPECT_EQ(RunGuarded(c.name, c.job), c.ok);
    const std::string added = ReadLog().substr(before);
    if (c.logged) {
      EXPECT_NE(added.find(c.logged), std::string::npos) << added;
      EXPECT_NE(added.find("level=error"), std::string::npos) << added;
    } else {
      EXPECT_EQ(added, "");
    }
  }
}

TEST_F(GuardedTest, StackIsCutToTheLimit) {
  EXPECT_FALSE(CurrentStack().empty());
  EXPECT_LE(CurrentStack(16).size(), 16u);
}

}  // namespace
}  // namespace zelk::workerpool
