/*
 * Drives UpgradeTemplate against a version held in the fixture. Make wires the getter and setter
 * to stored_ and the failure switches, Step builds steps that log their names in ran_, and Nine
 * files nine keys on top of both. Tests set the fixture's fields first, call Run, then read what
 * was run, read and stored.
 */
#include "infra/app-upgrader/app_upgrader.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zelk::app_upgrader {
namespace {

// A stored version with a spy on reads and writes, and steps that record
// their runs.
class UpgraderTest : public ::testing::Test {
 protected:
  UpgradeTemplate Make() {
    return NewUpgradeInstance(
        [this]() -> Expected<std::string> {
          ++reads_;
          if (failRead_) return Fail("db closed");
          return stored_;
        },
        [this](const std::string& v) -> Status {
          if (v == failWriteAt_) return Fail("disk full");
          stored_ = v;
          writes_.push_back(v);
          return {};
        });
  }
  // Name and flag are captured by value because the step runs after this call has returned; the
  // fixture is captured by pointer and must outlive the step.
  std::shared_ptr<Task> Step(std::string name, bool fail = false) {
    return std::make_shared<FunctionTask>([this, name, fail]() -> Status {
      // Recorded before the failure is returned, so a failing step also shows up in ran_.
      ran_.push_back(name);
      if (fail) return Fail("step " + name + " failed");
      return {};
    });
  }
  // Files keys "1".."9", two steps each (the second of key `failKey` fails).
  UpgradeTemplate Nine(const std::string& failKey = "") {
    auto up = Make();
    for (int k = 9; k >= 1; --k) {  // filing order does not matter
      const std::string key = std::to_string(k);
      // With the default empty failKey no key matches, so every step succeeds.
      up.AppendTask(key, {Step(key + "a"), Step(key + "b", key == failKey)});
    }
    return up;
  }

  // "0" comes before "1", so by default all nine keys are pending.
  std::string stored_ = "0";
  std::string failWriteAt_;
  bool failRead_ = false;
  int reads_ = 0;
  std::vector<std::string> ran_;
  std::vector<std::string> writes_;
};

TEST_F(UpgraderTest, FromZeroEveryKeyRunsInOrderAndEachIsStored) {
  ASSERT_TRUE(Nine().Run().has_value());
  EXPECT_EQ(stored_, "9");
  EXPECT_EQ(writes_, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(ran_.front(), "1a");
  EXPECT_EQ(ran_.back(), "9b");
  // Nine keys with two steps each.
  EXPECT_EQ(ran_.size(), 18u);
  EXPECT_EQ(reads_, 9);  // read again before every key
}

TEST_F(UpgraderTest, FromFiveOnlyLaterKeysRun) {
  // Key "5" equals the stored version and is ignored along with "1" to "4".
  stored_ = "5";
  ASSERT_TRUE(Nine().Run().has_value());
  EXPECT_EQ(writes_, (std::vector<std::string>{"6", "7", "8", "9"}));
  EXPECT_EQ(ran_.front(), "6a");
}

TEST_F(UpgraderTest, AFailedStepStopsTheRunAndTheNextRunResumesThere) {
  ASSERT_FALSE(Nine("7").Run().has_value());
  EXPECT_EQ(stored_, "6");
  EXPECT_EQ(ran_.back(), "7b");
  ran_.clear();
  writes_.clear();
  // A new template picks up where the last one stopped because the progress lives in stored_, not
  // in the template.
  ASSERT_TRUE(Nine().Run().has_value());  // the step works now
  EXPECT_EQ(ran_.front(), "7a");         // the failed key runs again from its first step
  EXPECT_EQ(writes_, (std::vector<std::string>{"7", "8", "9"}));
}

TEST_F(UpgraderTest, GetterAndSetterErrorsEndTheRun) {
  failWriteAt_ = "3";
  auto write = Nine().Run();
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().Text(), "disk full");
  // The steps of "3" have run by now, but its write was refused, so the version stays at the key
  // before.
  EXPECT_EQ(stored_, "2");
  failRead_ = true;
  EXPECT_EQ(Nine().Run().error().Text(), "db closed");
}

TEST_F(UpgraderTest, EmptyMapNeverReadsTheVersion) {
  ASSERT_TRUE(Make().Run().has_value());
  // The getter is called inside the loop over the keys, so no keys means no read.
  EXPECT_EQ(reads_, 0);
}

TEST_F(UpgraderTest, VersionsCompareAsNumbers) {
  stored_ = "9";
  auto up = Make();
  up.AppendTask("10", {Step("10")});
  up.AppendTask("9", {Step("9")});
  up.AppendTask("2", {Step("2")});
  ASSERT_TRUE(up.Run().has_value());
  // As plain text "10" would sort before "9" and be skipped; by value it is the one key newer than
  // 9.
  EXPECT_EQ(ran_, (std::vector<std::string>{"10"}));
  EXPECT_EQ(stored_, "10");

  // "05" and "5" are tested both ways round: false twice means equal. The 30-digit pair would not
  // fit a 64-bit integer.
  struct Case {
    const char* a;
    const char* b;
    bool before;
  } cases[] = {{"9", "10", true},   {"10", "9", false}, {"0", "1", true},  {"05", "5", false},
               {"5", "05", false},  {"", "0", true},    {"99", "a", true}, {"a", "99", false},
               {"a", "b", true},    {"123456789012345678901234567890", "123456789012345678901234567891", true}};
  for (const auto& c : cases) EXPECT_EQ(VersionBefore(c.a, c.b), c.before) << c.a << " vs " << c.b;
}

TEST_F(UpgraderTest, SqlStepFeedsItsScriptToTheDatabase) {
  testsupport::TempDir dir;
  const auto path = dir.Path() / "upgrade.sql";
  std::ofstream(path) << "CREATE TABLE IF NOT EXISTS t(x);";
  std::string seen;
  SqlTask step(path.string(), [&](std::string_view script) -> Status {
    // Copies the text, since the view points into a string that lives only for the duration of the
    // call.
    seen = script;
    return {};
  });
  ASSERT_TRUE(step.Execute().has_value());
  EXPECT_EQ(seen, "CREATE TABLE IF NOT EXISTS t(x);");
  // With the file gone, Execute fails at opening it and never reaches the database function.
  std::filesystem::remove(path);
  EXPECT_FALSE(step.Execute().has_value());
}

}  // namespace
}  // namespace zelk::app_upgrader
