#include "internal/service/progress_thumb/progress_thumb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/service/setting/setting.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/server_row.h"

namespace zelk::progress_thumb {
namespace {
namespace fs = std::filesystem;

class ProgressThumbTest : public storage::testing::CatalogueTest {
 protected:
  // The settings the code under test reads, held for this test alone.
  setting::BoundSettings settings_;
  void SetUp() override {
    CatalogueTest::SetUp();
    meta_ = (root_ / "meta").string();
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = meta_}));
  }
  // A folder the media service filled, plus `extra` files of other kinds.
  fs::path Folder(const std::string& name, std::initializer_list<const char*> extra = {}) {
    const fs::path dir = fs::path(meta_) / "progress_thumb" / name;
    fs::create_directories(dir);
    for (const char* f : {"duration", ".done", "1.webp", "2.webp"}) std::ofstream(dir / f) << "x";
    for (const char* f : extra) std::ofstream(dir / f) << "x";
    return dir;
  }
  void MediaNaming(const std::string& guid, const std::string& hashDir) {
    Exec("INSERT INTO item_media (guid, item_guid, path, type, progress_thumb_hash_dir) VALUES (?, 'i', ?, 1, ?)",
         {db::Value(guid), db::Value("/v/" + guid), db::Value(hashDir)});
  }
  std::string meta_;
};

TEST_F(ProgressThumbTest, FullDirStaysInsideTheThumbnailFolder) {
  auto dir = GetFullDir("ab/cd");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, meta_ + "/progress_thumb/ab/cd");
  for (const char* bad : {"", "..", "../x", "a/../../x", "/etc", "."}) {
    EXPECT_FALSE(GetFullDir(bad)) << bad;
  }
  EXPECT_EQ(GetFullDir("").error().Text(), "outputHashDir is empty");
}

TEST_F(ProgressThumbTest, CleanDirDeletesThumbnailsAndTheEmptiedFolder) {
  const fs::path alone = Folder("alone");
  MediaNaming("m1", "alone");
  CleanDir("alone");
  EXPECT_FALSE(fs::exists(alone));

  // Other files stay, and so does their folder.
  const fs::path mixed = Folder("mixed", {"notes.txt"});
  MediaNaming("m2", "mixed");
  CleanDir("mixed");
  EXPECT_TRUE(fs::exists(mixed / "notes.txt"));
  EXPECT_FALSE(fs::exists(mixed / "1.webp"));
  EXPECT_FALSE(fs::exists(mixed / ".done"));

  // A folder another media file still names is left whole.
  const fs::path shared = Folder("shared");
  MediaNaming("m3", "shared");
  MediaNaming("m4", "shared");
  CleanDir("shared");
  EXPECT_TRUE(fs::exists(shared / "1.webp"));
  EXPECT_TRUE(fs::exists(shared / "duration"));

  // The caller's row deleted first: only another row keeps the folder.
  const fs::path left = Folder("left");
  MediaNaming("m5", "left");
  CleanDir("left", OwnRow::Deleted);
  EXPECT_TRUE(fs::exists(left / "1.webp"));
  const fs::path last = Folder("last");
  CleanDir("last", OwnRow::Deleted);
  EXPECT_FALSE(fs::exists(last));

  CleanDir("");
  CleanDir("../meta");  // refused: nothing outside is touched
  EXPECT_TRUE(fs::exists(meta_));
}

}  // namespace
}  // namespace zelk::progress_thumb
