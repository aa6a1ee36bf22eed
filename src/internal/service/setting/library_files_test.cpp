// Where a library's folders are: pinned where they resolved when the library
// was saved, so a root swapped for a link moves nothing of the library.
#include "internal/service/setting/library_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/server_row.h"

namespace zelk::setting {
namespace {

namespace fs = std::filesystem;

class LibraryPinsTest : public storage::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    fs::create_directories(root_ / "shares");
    Write(elsewhere() / "Film.mkv");
  }

  static void Write(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "video";
  }
  // The library's root renamed away and a link of its name put in its place.
  void SwapRootFor(const fs::path& target) {
    fs::rename(root(), root_ / "shares/films.away");
    fs::create_directory_symlink(target, root());
  }
  // What the stored row pins the library's folder at; empty without one.
  std::string StoredPin() {
    const auto row = storage::GetSysMetadata("library_real_path:lib");
    if (!row) return {};
    EXPECT_EQ(row->Private, 1) << "the real places of folders are for the server alone";
    return nlohmann::json::parse(row->Value).value(root().string(), "");
  }
  // Whether the library's film is used: found, opened and handed over.
  bool Used() {
    const std::string film = (root() / "Film.mkv").string();
    const bool found = LibraryFileInside(film);
    EXPECT_EQ(OpenLibraryFile(film).has_value(), found);
    EXPECT_EQ(JudgeHandOver(film, HandOverGrant::NotAsked).has_value(), found);
    EXPECT_EQ(InRefusedLibraryFolder(film), !found);
    return found;
  }

  fs::path root() const { return root_ / "shares/films"; }
  fs::path elsewhere() const { return root_ / "private"; }
};

TEST_F(LibraryPinsTest, ALibrarySavedBeforePinsIsPinnedWhenFirstMet) {
  Write(root() / "Film.mkv");
  AddLibrary("lib", root().string());
  EXPECT_EQ(StoredPin(), "");
  EXPECT_TRUE(Used());
  EXPECT_EQ(StoredPin(), root().string());

  SwapRootFor(elsewhere());
  EXPECT_FALSE(Used());
  EXPECT_EQ(PinnedLibraryFolder("lib", root().string() + "/"), "");
  // Nothing beside a file is read for it either.
  EXPECT_FALSE(ParentInLibrary((root() / "Sub").string()));
  EXPECT_EQ(StoredPin(), root().string()) << "a refusal keeps the pin";
}

TEST_F(LibraryPinsTest, AFolderThatCannotBeResolvedIsRefusedUntilItFirstResolves) {
  AddLibrary("lib", root().string());
  EXPECT_FALSE(Used());
  EXPECT_EQ(StoredPin(), "");
  // Mounted, say, after the server met the library.
  Write(root() / "Film.mkv");
  EXPECT_TRUE(Used());
  EXPECT_EQ(StoredPin(), root().string());
}

TEST_F(LibraryPinsTest, ASaveAcceptsWhereTheFoldersLeadNow) {
  Write(root() / "Film.mkv");
  AddLibrary("lib", root().string());
  ASSERT_TRUE(PinLibraryFolders("lib", {root().string() + "/"}));
  EXPECT_EQ(StoredPin(), root().string());
  SwapRootFor(elsewhere());
  ASSERT_FALSE(Used());
  ASSERT_TRUE(PinLibraryFolders("lib", {root().string() + "/"}));
  EXPECT_EQ(StoredPin(), elsewhere().string());
  EXPECT_TRUE(Used()) << "the judge reads the pin the save wrote, not a cached one";
}

TEST_F(LibraryPinsTest, ASaveWhileAFolderCannotBeResolvedKeepsItsPin) {
  Write(root() / "Film.mkv");
  AddLibrary("lib", root().string());
  ASSERT_TRUE(PinLibraryFolders("lib", {root().string() + "/"}));
  fs::rename(root(), root_ / "shares/films.away");
  ASSERT_TRUE(PinLibraryFolders("lib", {root().string() + "/"}));
  EXPECT_EQ(StoredPin(), (root_ / "shares/films").string());
  // Linked elsewhere afterwards: still refused.
  fs::create_directory_symlink(elsewhere(), root());
  EXPECT_FALSE(Used());
  // Back where it was saved.
  fs::remove(root());
  fs::rename(root_ / "shares/films.away", root());
  EXPECT_TRUE(Used());
}

TEST_F(LibraryPinsTest, ARootThatWasALinkWhenSavedKeepsWorking) {
  Write(root_ / "volume/films/Film.mkv");
  fs::create_directory_symlink(root_ / "volume/films", root());
  AddLibrary("lib", root().string());
  ASSERT_TRUE(PinLibraryFolders("lib", {root().string() + "/"}));
  EXPECT_EQ(StoredPin(), (root_ / "volume/films").string());
  EXPECT_TRUE(Used());
  EXPECT_EQ(JudgeHandOver((root() / "Film.mkv").string(), HandOverGrant::NotAsked).value_or(""),
            (root_ / "volume/films/Film.mkv").string());
  // The link retargeted is a move like any other.
  fs::remove(root());
  fs::create_directory_symlink(elsewhere(), root());
  EXPECT_FALSE(Used());
}

TEST_F(LibraryPinsTest, ARemovedLibraryLeavesNoPin) {
  Write(root() / "Film.mkv");
  AddLibrary("lib", root().string());
  ASSERT_TRUE(PinLibraryFolders("lib", {root().string() + "/"}));
  ForgetLibraryFolders("lib");
  EXPECT_FALSE(storage::GetSysMetadata("library_real_path:lib"));
}

}  // namespace
}  // namespace zelk::setting
