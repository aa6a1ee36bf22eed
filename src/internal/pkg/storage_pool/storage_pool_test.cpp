/*
 * Checks the volume list, the command runner and the folder lister separately. The parser gets
 * literal df tables, and a replaced runner shows what GetPoolList asks for and how it treats a
 * failure. RunCommand is tested with real short programs, including one that must be stopped. The
 * folder tests work in a temporary tree made anew for each test, with names chosen to meet or just
 * miss the black list.
 */
#include "internal/pkg/storage_pool/storage_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "infra/platformpath/platformpath.h"

namespace zelk::storage_pool {
namespace {

namespace fs = std::filesystem;

// Checks the type of each pool on the way, so the tests below need to compare only paths.
std::vector<std::string> Paths(const std::vector<StoragePool>& pools) {
  std::vector<std::string> out;
  for (const auto& p : pools) {
    EXPECT_EQ(p.Type, kMountPoint);
    out.push_back(p.Path);
  }
  return out;
}

// The overlay row starts with "/vol1" and is dropped only by the docker rule, while the last two
// rows are dropped by the "/vol0" rule.
constexpr char kTable[] =
    "Filesystem      1K-blocks     Used Available Use% Mounted on\n"
    "udev              1004132        0   1004132   0% /dev\n"
    "/dev/md9          2385528  1320952    946192  59% /\n"
    "/dev/mapper/vg1 960379392 20480124 939899268   3% /vol1\n"
    "overlay         960379392 20480124 939899268   3% /vol1/docker/overlay2/3f2a9c/merged\n"
    "/dev/mapper/vg2 480189696  1048576 479141120   1% /vol2\n"
    "/dev/sdc1         7812096     4096   7808000   1% /vol01\n"
    "tmpfs              102400        0    102400   0% /vol02\n";

TEST(PoolList, VolumesFromTheMountTable) {
  // The cloud-drive mount root is listed always, under the platform root.
  const std::string cloudMount = platformpath::Path(kCloudRoot);
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> want;
  };
  // The empty results come from the limit of three lines: "header only" splits into two and
  // "nothing" into one. In "short lines" the row has five words, so its "/vol3" is not in the
  // mount column and is ignored.
  const std::vector<Case> cases = {
      {"data volumes, no overlay, no /vol0 mounts", kTable, {"/vol1", "/vol2", cloudMount}},
      {"a message before the header",
       std::string("df: /mnt/usb: Transport endpoint is not connected\n") + kTable,
       {"/vol1", "/vol2", cloudMount}},
      {"header only", "Filesystem 1K-blocks Used Available Use% Mounted on\n", {}},
      {"nothing", "", {}},
      {"no data volume", "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/md9 1 1 1 1% /\n", {cloudMount}},
      {"short lines", "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/x 1 1 1 /vol3\n\n", {cloudMount}},
      {"overlay outside docker stays", "h\n/dev/a 1 1 1 1% /vol3/overlay\n", {"/vol3/overlay", cloudMount}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Paths(ParsePoolList(c.output)), c.want);
  }
}

TEST(PoolList, RunsDfAndUsesWhatItPrintedBeforeFailing) {
  const std::string cloudMount = platformpath::Path(kCloudRoot);
  std::vector<std::string> asked;
  // Records the program and its arguments, and returns a full table together with a failure.
  LinuxPoolManger lister({.run =
                              [&](const std::string& program, const std::vector<std::string>& args) {
                                asked.push_back(program);
                                asked.insert(asked.end(), args.begin(), args.end());
                                return CommandOutput{.Output = kTable, .Failure = Error::Plain("exit status 1")};
                              },
                          .isDirBlackList = {}});
  // The same volumes as without the failure, so the printed table was still used.
  EXPECT_EQ(Paths(lister.GetPoolList()), (std::vector<std::string>{"/vol1", "/vol2", cloudMount}));
  EXPECT_EQ(asked, (std::vector<std::string>{"df", "-l"}));
}

TEST(Command, OutputFailureAndTimeOut) {
  // Both streams share one pipe, so the text arrives in the order it was written.
  CommandOutput both = RunCommand("sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(both.Output, "out\nerr\n");
  ASSERT_TRUE(both.Failure);
  EXPECT_NE(both.Failure->Text().find("exit status 3"), std::string::npos);

  // Arguments reach the program as they are: no shell reads them.
  CommandOutput literal = RunCommand("echo", {"$HOME; rm -rf /"});
  EXPECT_EQ(literal.Output, "$HOME; rm -rf /\n");
  EXPECT_FALSE(literal.Failure);

  const auto start = std::chrono::steady_clock::now();
  // The limit of 300 ms is far below the 30 s sleep, so the runner has to kill the command; the
  // line printed before that must be kept.
  CommandOutput hung = RunCommand("sh", {"-c", "echo started; sleep 30"}, std::chrono::milliseconds(300));
  // Well before the command would have ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(hung.Output, "started\n");
  EXPECT_TRUE(hung.Failure);

  // Only the presence of a failure is checked, because a missing program may show up at the start
  // or as an exit status.
  EXPECT_TRUE(RunCommand("no-such-program-here", {}).Failure);
}

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("storage_pool_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run that stopped halfway may have left under the same name.
    fs::remove_all(root_);
    // The process's black list hides "#recycle" and ".@__thumb" but not "a@eaDir". The file
    // "#recycle.txt" below shows that files are not checked against it.
    for (const char* dir : {"Movies", "#recycle", ".@__thumb", "Shows", "a@eaDir"}) fs::create_directories(root_ / dir);
    for (const char* file : {"b.mkv", "#recycle.txt", "a.srt"}) std::ofstream(root_ / file) << "x";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(FolderTest, EntriesInNameOrderWithoutBlackListedFolders) {
  // The process's black list.
  LinuxPoolManger lister({});
  // Order by character value: '#' comes before capitals, and capitals before small letters.
  // "a.srt" precedes "a@eaDir" because '.' is 46 and '@' is 64.
  const std::vector<FileInfo> want = {{.Filename = "#recycle.txt"},           {.Filename = "Movies", .IsDir = true},
                                      {.Filename = "Shows", .IsDir = true},   {.Filename = "a.srt"},
                                      {.Filename = "a@eaDir", .IsDir = true}, {.Filename = "b.mkv"}};
  EXPECT_EQ(lister.GetFileList({.Path = root_.string()}), want);

  // Whole paths are checked: a folder the list names by its path is hidden.
  std::vector<std::string> checked;
  // This function takes the place of the process's list, so "#recycle" and ".@__thumb" appear
  // again and only "Shows" is hidden.
  LinuxPoolManger named({.run = {}, .isDirBlackList = [&](const std::string& path) {
                           checked.push_back(path);
                           return path == (root_ / "Shows").string();
                         }});
  std::vector<std::string> names;
  for (const auto& e : named.GetFileList({.Path = root_.string()})) names.push_back(e.Filename);
  EXPECT_EQ(names,
            (std::vector<std::string>{"#recycle", "#recycle.txt", ".@__thumb", "Movies", "a.srt", "a@eaDir", "b.mkv"}));
  // The tree has eight entries, five of them folders; the three files must not reach the function.
  EXPECT_EQ(checked.size(), 5u) << "folders only";

  EXPECT_TRUE(lister.GetFileList({.Path = ""}).empty());
  EXPECT_TRUE(lister.GetFileList({.Path = (root_ / "missing").string()}).empty());
  // A file given as the folder cannot be opened for listing, so it gives an empty list like a
  // missing path.
  EXPECT_TRUE(lister.GetFileList({.Path = (root_ / "b.mkv").string()}).empty());
}

TEST_F(FolderTest, SingleFile) {
  LinuxPoolManger lister({});
  // The result holds the base name only, without the folder.
  EXPECT_EQ(lister.GetFile({.Path = (root_ / "b.mkv").string()}), (FileInfo{.Filename = "b.mkv"}));
  // The path exists, but a folder is not a regular file.
  EXPECT_EQ(lister.GetFile({.Path = (root_ / "Movies").string()}), std::nullopt);
  EXPECT_EQ(lister.GetFile({.Path = (root_ / "none.mkv").string()}), std::nullopt);
}

}  // namespace
}  // namespace zelk::storage_pool
