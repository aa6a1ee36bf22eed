/*
 * Opens a small tree through a symbolic link, then moves the tree and points the link at an empty
 * folder before the first look. A look that went by name would find nothing there, so the Present
 * answers show that the descriptor decides. Missing and Unknown are then provoked on the same
 * handle.
 */
#include "internal/util/opened_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/util/paths.h"
#include "support/tempdir.h"

namespace zelk::util {
namespace {

namespace fs = std::filesystem;

// Opened through a link, the folder is where the link led at the open; its
// name swapped for a link to an empty folder afterwards changes nothing the
// looks reach.
TEST(OpenedFolderTest, LooksReachTheFolderOpenedWhateverItsNameLeadsToLater) {
  testsupport::TempDir tmp;
  const fs::path real = tmp.Path() / "real";
  fs::create_directories(real / "sub");
  testsupport::WriteFile(real / "sub" / "a.mkv", "x");
  fs::create_symlink(real, tmp.Path() / "lib");
  auto folder = OpenedFolder::Open((tmp.Path() / "lib").string());
  ASSERT_TRUE(folder.has_value()) << folder.error().Text();
  // The temporary folder may itself lie under a link, so the expected path is resolved as well.
  EXPECT_EQ(folder->RealPath(), RealPath(real.string()));

  fs::create_directories(tmp.Path() / "empty");
  fs::rename(real, tmp.Path() / "moved");
  fs::remove(tmp.Path() / "lib");
  fs::create_symlink(tmp.Path() / "empty", tmp.Path() / "lib");
  EXPECT_EQ(folder->Look("sub/a.mkv"), Found::Present);
  EXPECT_EQ(folder->Look("/sub/a.mkv"), Found::Present) << "never taken as an absolute path";
  EXPECT_EQ(folder->List("sub"), Found::Present);
  EXPECT_EQ(folder->List(""), Found::Present);
  EXPECT_EQ(folder->Look("sub/b.mkv"), Found::Missing);
  EXPECT_EQ(folder->Look("sub/a.mkv/b.mkv"), Found::Missing) << "a file on the way";
  EXPECT_EQ(folder->List("sub/a.mkv"), Found::Missing) << "a folder replaced by a file";
  // A link to itself fails with ELOOP, neither ENOENT nor ENOTDIR, hence Unknown. It is made under
  // "moved", where the opened folder now is.
  fs::create_symlink("loop", tmp.Path() / "moved" / "loop");
  EXPECT_EQ(folder->Look("loop/a.mkv"), Found::Unknown);

  EXPECT_FALSE(OpenedFolder::Open((tmp.Path() / "moved" / "sub" / "a.mkv").string()).has_value());
  EXPECT_FALSE(OpenedFolder::Open((tmp.Path() / "none").string()).has_value());
}

}  // namespace
}  // namespace zelk::util
