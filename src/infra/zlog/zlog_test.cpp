/*
 * Checks the logger from the text of a single line up to rotated files on disk. The first tests
 * call the parser and formatter directly with fixed times. The fixture tests write through a real
 * logger into a temporary directory and read the files back. Limits of a few hundred bytes force
 * rotations after one to four lines, so the checks on names, modes, counts and ages need little
 * output.
 */
#include "infra/zlog/zlog.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zelk::zlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Near misses such as another case, a leading space or "warning" must fall back to Info, not to
// the level they resemble.
TEST(ZlogTest, ParseLevelIsExactAndDefaultsToInfo) {
  const std::pair<const char*, Level> cases[] = {
      {"debug", Level::Debug}, {"warn", Level::Warn},  {"error", Level::Error},  {"info", Level::Info},
      {"DEBUG", Level::Info},  {"Warn", Level::Info},  {"warning", Level::Info}, {"", Level::Info},
      {" debug", Level::Info}, {"trace", Level::Info},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(ParseLevel(text), level) << '"' << text << '"';
}

TEST(ZlogTest, FormatLineLayout) {
  // 2026-12-14T09:00:00.123Z
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797238800)) + 123ms;
  EXPECT_EQ(FormatLine(when, Level::Info, "start web server at : 8005", {{"func", "main"}}),
            "time=\"2026-12-14T09:00:00.123Z\" level=info msg=\"start web server at : 8005\" func=main");
  // 123 ms plus 7 ms gives .130, which shows that the milliseconds keep their trailing zero.
  EXPECT_EQ(FormatLine(when + 7ms, Level::Warn, "ready", {}),
            "time=\"2026-12-14T09:00:00.130Z\" level=warning msg=ready");
  EXPECT_EQ(FormatLine(when, Level::Error, "x", {{"a", "1"}, {"b", ""}}),
            "time=\"2026-12-14T09:00:00.123Z\" level=error msg=x a=1 b=\"\"");
  // A whole second must still print three digits, as .000.
  EXPECT_EQ(FormatLine(std::chrono::system_clock::time_point(std::chrono::seconds(1797238800)), Level::Debug, "d", {}),
            "time=\"2026-12-14T09:00:00.000Z\" level=debug msg=d");
}

TEST(ZlogTest, ValuesAreQuotedSoThatEachLineStaysOneRecord) {
  // Each pair holds a raw value and its written form. The same value serves as message and as
  // field below, since both go through the same quoting.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"/vol1/电影/a.mkv", "/vol1/电影/a.mkv"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nforged level=error", "\"line\\nforged level=error\""},
      {"tab\there\r", "\"tab\\there\\r\""},
      {std::string("bell\x07", 5), "\"bell\\x07\""},
  };
  const auto when = std::chrono::system_clock::time_point();
  for (const auto& [value, written] : cases) {
    const std::string line = FormatLine(when, Level::Info, value, {{"field", value}});
    EXPECT_EQ(line, "time=\"1970-01-01T00:00:00.000Z\" level=info msg=" + written + " field=" + written);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

// Gives each test its own directory, so the files it counts are those made by its own logger or by
// the test itself.
class ZlogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "zelk-media.log").string(); }

  // Files of the log directory, the current file first.
  std::vector<fs::path> Files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<fs::path> Backups() const {
    std::vector<fs::path> out;
    for (const auto& p : Files()) {
      // A backup carries the log's stem and a hyphen, so files of other logs are not counted.
      if (p.filename() != "zelk-media.log" && p.filename().string().starts_with("zelk-media-")) out.push_back(p);
    }
    return out;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Keeps only the permission bits and drops the file type that stat returns in the same field.
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Backdates a file through its modification time, which is what pruning compares with the age
  // limit.
  static void SetAge(const fs::path& p, std::chrono::hours age) {
    struct timeval times[2] = {};
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(age).count();
    ASSERT_EQ(::utimes(p.c_str(), times), 0);
  }

  // Must stay above dir_, since members are initialised in the order they are declared and dir_
  // takes its path from here.
  testsupport::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.Path();
  std::string path_;
};

TEST_F(ZlogFileTest, WritesLevelledLinesWithFieldsToTheFile) {
  Logger logger("t");
  EXPECT_EQ(logger.Path(), "");
  std::string error;
  ASSERT_TRUE(logger.Open(path_, RotationOptions{}, &error)) << error;
  EXPECT_EQ(logger.Path(), path_);
  logger.SetLevel(Level::Warn);
  Entry(logger).Info("hidden {}", 1);
  Entry(logger).WithField("func", "X").WithField("n", 42).Warn("shown {}", 2);
  Entry(logger).Error("also shown");
  // Read without a flush or close: the sink hands each line to the kernel before the log call
  // returns.
  const std::string text = Read(path_);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("level=warning msg=\"shown 2\" func=X n=42\n"), std::string::npos) << text;
  EXPECT_NE(text.find("level=error msg=\"also shown\"\n"), std::string::npos) << text;
  EXPECT_EQ(Mode(path_), 0600u);

  // The level belongs to the logger, not to the file, so it can change while the file stays open.
  logger.SetLevel(Level::Debug);
  EXPECT_TRUE(logger.Enabled(Level::Debug));
  Entry(logger).Debug("dbg");
  EXPECT_NE(Read(path_).find("msg=dbg"), std::string::npos);
}

// A client's value of any size makes a line of bounded length, however the
// call passes it: as a text argument of any kind, as a field, or as a
// message built elsewhere. Its start stays, cut at a character's first byte.
TEST_F(ZlogFileTest, LongValuesAreCutInEveryLine) {
  Logger logger("t");
  ASSERT_TRUE(logger.Open(path_, RotationOptions{}));
  std::string huge(1 << 20, 'x');
  // Replaces three bytes with one three-byte character at offsets 4095 to 4097, so the limit of
  // 4096 falls inside it and the total length stays 1048576.
  huge.replace(kMaxTextBytes - 1, 3, "\xe7\x94\xb5");  // a character across the bound
  const std::string_view view = huge;
  const char* chars = huge.c_str();
  Entry(logger).Warn("name {} tried", huge);
  // A format spec must still work on a text argument, although the argument is wrapped for
  // cutting.
  Entry(logger).Warn("view {:>5}", view);
  Entry(logger).Warn("chars {} and {}", chars, 7);
  Entry(logger).WithField("username", huge).Warn("field");
  // This goes past the per-argument cut, so only the limit for whole messages holds it back.
  logger.Write(Level::Warn, huge + huge);
  Entry(logger).Warn("short {} stays", "/vol1/电影/a.mkv");
  std::istringstream lines(Read(path_));
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  // Six calls must give six lines; cutting neither splits nor drops one.
  ASSERT_EQ(all.size(), 6u);
  // The character on the bound goes as a whole, so 4095 bytes stay and the mark reads 1048576 -
  // 4095 = 1044481.
  const std::string cutMark = "...[" + std::to_string(huge.size() - (kMaxTextBytes - 1)) + " bytes cut]";
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The 200 spare bytes leave room for the time, the level, the words around the value and the
    // mark.
    EXPECT_LT(all[i].size(), kMaxTextBytes + 200);
    EXPECT_NE(all[i].find(std::string(kMaxTextBytes - 1, 'x') + cutMark), std::string::npos);
    // A run of 4096 x would mean that the cut had kept more than the start of the value.
    EXPECT_EQ(all[i].find(std::string(kMaxTextBytes, 'x')), std::string::npos);
  }
  EXPECT_NE(all[0].find("tried"), std::string::npos);
  EXPECT_NE(all[2].find(" and 7"), std::string::npos);
  EXPECT_LT(all[4].size(), kMaxMessageBytes + 200);
  EXPECT_NE(all[4].find("bytes cut]"), std::string::npos);
  EXPECT_NE(all[5].find("msg=\"short /vol1/电影/a.mkv stays\""), std::string::npos) << all[5];
}

TEST_F(ZlogFileTest, OpenFailureKeepsThePreviousDestination) {
  Logger logger("t");
  ASSERT_TRUE(logger.Open(path_, RotationOptions{}));
  std::string error;
  // The logger does not create directories, so opening a file in a missing one fails.
  EXPECT_FALSE(logger.Open((dir_ / "missing" / "x.log").string(), RotationOptions{}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(logger.Path(), path_);
  Entry(logger).Info("still here");
  EXPECT_NE(Read(path_).find("still here"), std::string::npos);
}

TEST_F(ZlogFileTest, RotationKeepsEveryLineAndEveryFileOwnerOnly) {
  // Many rotations within the same millisecond must not overwrite each other.
  Logger logger("t");
  // Both backup limits are 0, which turns pruning off, so a missing line could only be lost by the
  // rotation itself.
  ASSERT_TRUE(logger.Open(path_, RotationOptions{.maxBytes = 300, .maxBackups = 0, .maxAge = std::chrono::hours(0)}));
  constexpr int kLines = 200;
  // A line takes 66 bytes with its line feed, so four fit in 300 and the fifth rotates. 200 lines
  // thus make 49 backups and the current file.
  for (int i = 0; i < kLines; ++i) Entry(logger).Info("line number {:04d}", i);

  ASSERT_GT(Backups().size(), 10u);
  int total = 0;
  std::vector<bool> seen(kLines);
  for (const auto& f : Files()) {
    EXPECT_EQ(Mode(f), 0600u) << f;
    // Holds because the size is checked before a line is written, not after, and no line here is
    // longer than the limit.
    EXPECT_LE(fs::file_size(f), 300u) << f;
    std::istringstream lines(Read(f));
    for (std::string line; std::getline(lines, line);) {
      auto pos = line.find("line number ");
      ASSERT_NE(pos, std::string::npos) << line;
      // The search text is 12 characters long, so the four-digit number starts right behind it.
      seen[static_cast<std::size_t>(std::stoi(line.substr(pos + 12, 4)))] = true;
      ++total;
    }
  }
  // The right total together with every number seen means that no line was lost and none was
  // written twice.
  EXPECT_EQ(total, kLines);
  for (int i = 0; i < kLines; ++i) EXPECT_TRUE(seen[static_cast<std::size_t>(i)]) << "line " << i << " lost";
  // The newest line is in the current file.
  EXPECT_NE(Read(path_).find("line number 0199"), std::string::npos);
}

TEST_F(ZlogFileTest, RotationKeepsAtMostMaxBackups) {
  Logger logger("t");
  ASSERT_TRUE(logger.Open(path_, RotationOptions{.maxBytes = 200, .maxBackups = 3}));
  // Three lines of 66 bytes fit in 200, so 100 lines cause 33 rotations, far more than the three
  // backups allowed.
  for (int i = 0; i < 100; ++i) Entry(logger).Info("filler line {:04d}", i);
  auto backups = Backups();
  EXPECT_EQ(backups.size(), 3u);
  for (const auto& b : backups) {
    EXPECT_EQ(b.extension(), ".log");
    EXPECT_EQ(Mode(b), 0600u);
  }
  // The kept backups are the newest: the last line before the current file is among them.
  std::string kept;
  for (const auto& b : backups) kept += Read(b);
  EXPECT_EQ(kept.find("filler line 0000"), std::string::npos);
  EXPECT_NE(kept.find("filler line 00"), std::string::npos);
}

TEST_F(ZlogFileTest, RotationPrunesBackupsOlderThanMaxAgeOnly) {
  const fs::path old = dir_ / "zelk-media-2020-01-01T00-00-00.000.log";
  const fs::path young = dir_ / "zelk-media-2020-01-02T00-00-00.000.log";
  const fs::path foreign = dir_ / "other-2020-01-01T00-00-00.000.log";
  for (const auto& p : {old, young, foreign}) std::ofstream(p) << "x\n";
  // 31 and 29 days lie on either side of the 30-day limit. The foreign file is far older, so only
  // its name can save it.
  SetAge(old, std::chrono::hours(24 * 31));
  SetAge(young, std::chrono::hours(24 * 29));
  SetAge(foreign, std::chrono::hours(24 * 365));

  Logger logger("t");
  ASSERT_TRUE(
      logger.Open(path_, RotationOptions{.maxBytes = 100, .maxBackups = 5, .maxAge = std::chrono::hours(24 * 30)}));
  // Each line is 89 bytes, so two never share a file of 100 and the second and third both rotate.
  // With two new backups the count stays below 5, so age alone decides what goes.
  for (int i = 0; i < 3; ++i) Entry(logger).Info("enough text to pass one hundred bytes {}", i);

  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(foreign)) << "files of another log are not ours to prune";
  EXPECT_GE(Backups().size(), 2u);  // the young one and at least one fresh backup
}

TEST_F(ZlogFileTest, ReopeningAppendsAndCountsTheExistingSize) {
  { std::ofstream(path_) << std::string(250, 'x') << '\n'; }
  ::chmod(path_.c_str(), 0600);
  Logger logger("t");
  ASSERT_TRUE(logger.Open(path_, RotationOptions{.maxBytes = 300}));
  Entry(logger).Info("this line does not fit behind the old content");
  ASSERT_EQ(Backups().size(), 1u);
  // The old content moves to the backup unchanged, and the new line starts a file of its own.
  EXPECT_EQ(Read(Backups()[0]), std::string(250, 'x') + "\n");
  EXPECT_NE(Read(path_).find("does not fit"), std::string::npos);
}

}  // namespace
}  // namespace zelk::zlog
