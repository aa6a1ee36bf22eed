/*
 * Runs the file and directory helpers against a real temporary directory and checks what they
 * leave on disk: content, permission bits and neighbouring names. Results are read back through a
 * plain stream, lstat and a directory iterator rather than through the helpers themselves. Several
 * failure cases also check that nothing new was left behind.
 */
#include "internal/util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "internal/util/dirs.h"
#include "support/tempdir.h"

namespace zelk::util {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so tests can reuse names such as "d" without
// seeing each other's files.
class FilesTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return (root_ / rel).string(); }
  // A file that cannot be opened reads as an empty text, so a match with a non-empty text also
  // proves that the file exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // lstat reports a link itself, not its target. The mask drops the file type bits, so a regular
  // file with mode 0100600 compares equal to 0600; a missing path gives 0.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::set<std::string> Names(const std::string& dir) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
  // Must stay before root_: members are initialised in order of declaration, and root_ takes its
  // path from this one.
  testsupport::TempDir tmp_;
  const std::filesystem::path root_ = tmp_.Path();
};

TEST_F(FilesTest, WriteCreatesOwnerOnlyFileAndParents) {
  ASSERT_TRUE(WriteFile(P("a/b/c.jpg"), std::string_view("data")).has_value());
  EXPECT_EQ(Read(P("a/b/c.jpg")), "data");
  EXPECT_EQ(Mode(P("a/b/c.jpg")), 0600u);
  EXPECT_EQ(Mode(P("a")), 0700u);
  EXPECT_EQ(Mode(P("a/b")), 0700u);
}

// Rewriting a file replaces it and leaves nothing beside it, however often.
TEST_F(FilesTest, RewriteReplacesWithoutStrayFiles) {
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(WriteFile(P("x.srt"), std::string_view("v" + std::to_string(i))).has_value()) << i;
  }
  EXPECT_EQ(Read(P("x.srt")), "v59");
  // A temporary file left by one of the 60 writes would appear here as a second name.
  EXPECT_EQ(Names(root_.string()), std::set<std::string>{"x.srt"});
  ASSERT_TRUE(WriteFile(P("x.srt"), "").has_value());
  EXPECT_EQ(Read(P("x.srt")), "");
}

TEST_F(FilesTest, WriteReplacesALinkInsteadOfWritingThroughIt) {
  ASSERT_TRUE(WriteFile(P("outside"), std::string_view("secret")).has_value());
  fs::create_symlink(P("outside"), P("link"));
  ASSERT_TRUE(WriteFile(P("link"), std::string_view("new")).has_value());
  // Had the write gone through the link, this would read "new".
  EXPECT_EQ(Read(P("outside")), "secret");
  EXPECT_FALSE(fs::is_symlink(P("link")));
  EXPECT_EQ(Read(P("link")), "new");
}

TEST_F(FilesTest, WriteOntoADirectoryFailsAndCleansUp) {
  fs::create_directories(P("d/inner"));
  EXPECT_FALSE(WriteFile(P("d"), std::string_view("x")).has_value());
  EXPECT_EQ(Names(root_.string()), std::set<std::string>{"d"});
}

TEST_F(FilesTest, CopyFile) {
  std::string big(200000, 'q');
  ASSERT_TRUE(WriteFile(P("src.mkv"), std::string_view(big)).has_value());
  ASSERT_TRUE(CopyFile(P("src.mkv"), P("out/dst.mkv")).has_value());
  EXPECT_EQ(Read(P("out/dst.mkv")), big);
  EXPECT_EQ(Mode(P("out/dst.mkv")), 0600u);
  auto missing = CopyFile(P("nope"), P("out2/dst"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("No such file"), std::string::npos) << missing.error().Text();
  EXPECT_FALSE(fs::exists(P("out2")));  // nothing created for a missing source
}

TEST_F(FilesTest, ListFilesDoesNotFollowLinks) {
  ASSERT_TRUE(WriteFile(P("d/f"), std::string_view("12345")).has_value());
  fs::create_directories(P("d/sub"));
  fs::create_symlink(P("d/sub"), P("d/link"));
  auto list = ListFiles(P("d"));
  ASSERT_EQ(list.size(), 3u);
  // The directory may yield its entries in any order, so they are told apart by name; with three
  // entries, the last branch must be the link.
  for (const FileInfo& info : list) {
    if (info.name == "f") {
      EXPECT_EQ(info.size, 5);
      EXPECT_FALSE(info.isDir);
    } else if (info.name == "sub") {
      EXPECT_TRUE(info.isDir);
    } else {
      EXPECT_EQ(info.name, "link");
      EXPECT_FALSE(info.isDir);
      EXPECT_TRUE(S_ISLNK(info.mode));
    }
  }
  EXPECT_TRUE(ListFiles(P("missing")).empty());
}

TEST_F(FilesTest, CheckAndMkdirNeverCreatesAMissingVolume) {
  auto s = CheckAndMkdir("/vol9876/x/y");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "vol dir /vol9876/ not exist");
  EXPECT_FALSE(fs::exists("/vol9876"));
  EXPECT_EQ(CheckAndMkdir("").error().Text(), "dir is empty");
  ASSERT_TRUE(CheckAndMkdir(P("new/deep")).has_value());
  EXPECT_EQ(Mode(P("new/deep")), 0700u);
}

// Two image downloads creating the same new hashed folder must both succeed,
// and neither leaves a renamed sibling.
TEST_F(FilesTest, ConcurrencyCheckAndMkdirOfOneFolder) {
  for (int round = 0; round < 20; ++round) {
    std::string dir = P("r" + std::to_string(round) + "/ab/07");
    std::vector<std::jthread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop changes it while threads run; dir and failures are
      // shared by reference.
      threads.emplace_back([&, t] {
        if (!CheckAndMkdir(dir)) ++failures;
        if (!WriteFile(dir + "/img" + std::to_string(t) + ".jpg", std::string_view("x"))) ++failures;
      });
    }
    // Destroying a jthread joins it, so the count is final when read below. failures is declared
    // after threads and would be destroyed first, so the join has to happen here.
    threads.clear();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Names(P("r" + std::to_string(round) + "/ab")), std::set<std::string>{"07"});
  }
}

}  // namespace
}  // namespace zelk::util
