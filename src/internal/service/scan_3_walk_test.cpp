/*
 * Builds small trees in a temporary folder and compares what the walk reports with the expected
 * order. Three tests go through WalkDirWithoutZelkTask, using Walk to record the events as text;
 * the last calls WalkSorted directly to check the visitor's answers.
 */
#include "internal/service/scan_3_walk.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace zelk::service {
namespace {

namespace fs = std::filesystem;

class WalkDirTest : public ::testing::Test {
 protected:
  // Creates the missing parent folders too, so a test can name just the files it needs.
  void Touch(const std::string& rel) {
    fs::create_directories((dir.Path() / rel).parent_path());
    testsupport::WriteFile(dir.Path() / rel, "x");
  }
  // "KIND path" lines, with the temporary folder cut off the paths.
  std::vector<std::string> Walk(const std::string& rel, int sendLimit = -1) {
    // With sendLimit 1 the first event is recorded and the second refused, which imitates a sender
    // that gives up; -1 sets no limit.
    std::vector<std::string> seen;
    const std::string root = dir.Path().string();
    WalkDirWithoutZelkTask(root + rel, [&](model::FNotifyMsg msg) {
      if (sendLimit >= 0 && static_cast<int>(seen.size()) >= sendLimit) return false;
      // The walk fills in only the kind, the path and the folder flag; the guids and the
      // completion callback must stay unset.
      EXPECT_TRUE(msg.AncestorGuid.empty() && msg.JobGuid.empty() && !msg.CompletedFun);
      seen.push_back(std::string(msg.Event.Name()) + (msg.IsDir ? " dir " : " ") + msg.Path.substr(root.size()));
      return true;
    });
    return seen;
  }
  testsupport::TempDir dir;
};

TEST_F(WalkDirTest, VideosAndDiscFoldersInLexicalOrder) {
  Touch("lib/z.mp4");
  Touch("lib/a.mkv");
  Touch("lib/b.txt");
  Touch("lib/sub/c.MKV");
  Touch("lib/Film/BDMV/STREAM/00001.m2ts");
  Touch("lib/Film/BDMV/STREAM/00002.m2ts");
  Touch("lib/Film/BDMV/index.bdmv");
  Touch("lib/Film/CERTIFICATE/id.dat");
  Touch("lib/Film/extra.mkv");
  fs::create_directory_symlink(dir.Path() / "lib/sub", dir.Path() / "lib/link");  // not followed
  Touch("lib/empty/readme.nfo");
  // "Film" leads because capitals sort before small letters. Its BDMV tree gives one event for two
  // streams, while extra.mkv beside it is still reported. The text and nfo files and the link give
  // nothing, and c.MKV shows that the case of the extension does not matter.
  EXPECT_EQ(Walk("/lib"), (std::vector<std::string>{
                              "CREATED_BDMV_DIR_SLOW dir /lib/Film",
                              "CREATED /lib/Film/extra.mkv",
                              "CREATED /lib/a.mkv",
                              "CREATED /lib/sub/c.MKV",
                              "CREATED /lib/z.mp4",
                          }));
}

TEST_F(WalkDirTest, InsideADiscFolderOnlyTheDiscFolder) {
  Touch("Film/BDMV/STREAM/00001.m2ts");
  Touch("Film/BDMV/STREAM/00002.m2ts");
  EXPECT_EQ(Walk("/Film/BDMV/STREAM"), (std::vector<std::string>{"CREATED_BDMV_DIR_SLOW dir /Film"}));
  // Even when the walk starts at a single file inside the disc, the event names the disc folder
  // and is marked as a folder.
  EXPECT_EQ(Walk("/Film/BDMV/STREAM/00001.m2ts"), (std::vector<std::string>{"CREATED_BDMV_DIR_SLOW dir /Film"}));
}

TEST_F(WalkDirTest, EndsWhenTheSenderGivesUpOrTheFolderIsGone) {
  Touch("lib/a.mkv");
  Touch("lib/b.mkv");
  Touch("lib/c.mkv");
  // b.mkv is refused, so c.mkv is not offered any more.
  EXPECT_EQ(Walk("/lib", 1), (std::vector<std::string>{"CREATED /lib/a.mkv"}));
  // The root's status cannot be read, so the walk ends before the first visit.
  EXPECT_TRUE(Walk("/missing").empty());
}

TEST_F(WalkDirTest, WalkSortedSkipsAndStops) {
  Touch("r/a/1");
  Touch("r/a/2");
  Touch("r/b/1");
  Touch("r/c/1");
  const std::string root = dir.Path().string();
  std::vector<std::string> seen;
  const bool finished = WalkSorted(root + "/r", [&](const std::string& path, bool) {
    const std::string rel = path.substr(root.size());
    seen.push_back(rel);
    if (rel == "/r/a/1") return WalkAction::SkipDir;  // a file: the rest of /r/a
    if (rel == "/r/b") return WalkAction::SkipDir;    // a folder: not entered
    if (rel == "/r/c/1") return WalkAction::Stop;
    return WalkAction::Continue;
  });
  // Stop counts as not finished, although nothing failed to be read.
  EXPECT_FALSE(finished);
  // "/r/a/2" is missing because of the skip at the file before it, and "/r/b/1" because its folder
  // was not entered; the walk still went on to "/r/c".
  EXPECT_EQ(seen, (std::vector<std::string>{"/r", "/r/a", "/r/a/1", "/r/b", "/r/c", "/r/c/1"}));
}

}  // namespace
}  // namespace zelk::service
