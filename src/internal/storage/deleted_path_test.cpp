/*
 * Exercises the removed-path records against the catalogue fixture's storage. Each test creates
 * file and folder records, then checks what the lookups, deletions and listings answer. Near
 * misses are planted throughout: sibling names with a shared prefix, other letter case, wildcard
 * characters and a second library. They would show up if a condition matched too widely.
 */
#include "internal/storage/deleted_path.h"
#include "internal/storage/catalogue_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "internal/storage/storage.h"

namespace zelk::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class DeletedPathTest : public testing::CatalogueTest {
 protected:
  // The listing queries ask for no order, so results with several rows are sorted before they are
  // compared.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  static std::vector<std::string> AllPaths(const std::string& library) {
    std::vector<std::string> out;
    for (const auto& r : ListAllDeleteByMdbGuid(library)) out.push_back(r.MediaPath);
    return Sorted(out);
  }
};

TEST_F(DeletedPathTest, FindCoversThePathAndItsDirectoryOnly) {
  ASSERT_TRUE(CreateFolderDelete("lib", "/v/A").has_value());
  ASSERT_TRUE(CreateFolderDelete("lib", "/w").has_value());
  auto hit = FindMediaDelete("lib", "/v/A/a.mkv");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->MediaPath, "/v/A");
  EXPECT_TRUE(hit->IsDir);
  // Dir was never passed in; it shows that creation derives it from the path.
  EXPECT_EQ(hit->Dir, "/v");
  EXPECT_GT(hit->CreateTime, 0);
  // The record is "/w" while the file's directory is "/w/B", so neither the path nor its directory
  // matches.
  EXPECT_FALSE(FindMediaDelete("lib", "/w/B/b.mkv"));  // a grandparent record does not count
  EXPECT_FALSE(FindMediaDelete("other", "/v/A/a.mkv"));
  EXPECT_TRUE(FindMediaDelete("lib", "/v/A"));
}

TEST_F(DeletedPathTest, WhatLiesInsideARemovedFolderIsRemovedHoweverDeep) {
  ASSERT_TRUE(CreateFolderDelete("lib", "/v/A").has_value());
  // A second record deeper on the same branch makes the choice of the nearest matter:
  // "/v/A/B/C/D/E/e.mkv" matches both, and the 8 characters of "/v/A/B/C" beat the 4 of "/v/A".
  ASSERT_TRUE(CreateFolderDelete("lib", "/v/A/B/C").has_value());
  ASSERT_TRUE(CreateMediaDelete("lib", "/v/x.mkv").has_value());
  struct Case {
    const char* path;
    const char* found;  // the nearest record, or "" for none
  } cases[] = {
      {"/v/A", "/v/A"},          {"/v/A/B", "/v/A"},
      {"/v/A/B/b.mkv", "/v/A"},  {"/v/A/B/C/D/E/e.mkv", "/v/A/B/C"},
      {"/v/A/B/C/", "/v/A/B/C"}, {"/v/x.mkv", "/v/x.mkv"},
      {"/v/AB/a.mkv", ""},  // whole path components only
      {"/v/a/b.mkv", ""},   // and letter case counts
      {"/v/x.mkv2", ""},         {"/v", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto hit = FindRemovedAtOrAbove("lib", k.path);
    // A missing record is compared as "", which is how the table above writes "none".
    EXPECT_EQ(hit ? hit->MediaPath : "", k.found);
  }
  EXPECT_FALSE(FindRemovedAtOrAbove("other", "/v/A/B/b.mkv"));
}

TEST_F(DeletedPathTest, CreateKeepsAnExistingRecordAndSurvivesRaces) {
  ASSERT_TRUE(CreateMediaDelete("lib", "/v/a.mkv").has_value());
  // Asking for a folder record on a path that already has a file record succeeds but changes
  // nothing, as the single row with IsDir false confirms below.
  ASSERT_TRUE(CreateFolderDelete("lib", "/v/a.mkv").has_value());
  auto rows = ListAllDeleteByMdbGuid("lib");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].IsDir);

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Eight threads insert the same path. A look-up followed by an insert could let two of them find
  // nothing and one then fail on the duplicate; here all must succeed and leave one row.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!CreateMediaDelete("lib", "/v/race.mkv")) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(AllPaths("lib"), (std::vector<std::string>{"/v/a.mkv", "/v/race.mkv"}));
}

TEST_F(DeletedPathTest, TakeBackRemovesThePathAndBelowOnly) {
  // Only the first three lie at or below "/a/b". The others differ by a longer name or by letter
  // case and have to survive.
  for (const char* p : {"/a/b", "/a/b/c.mkv", "/a/b/d/e.mkv", "/a/bc", "/a/b_x", "/A/b/f.mkv"}) {
    ASSERT_TRUE(CreateMediaDelete("lib", p).has_value());
  }
  ASSERT_TRUE(CreateMediaDelete("lib2", "/a/b/c.mkv").has_value());
  // The trailing slash must not matter: the record "/a/b" itself goes too.
  ASSERT_TRUE(RemoveBlackRecord("lib", "/a/b/").has_value());
  // The expected order is by byte value: "A" sorts before "a", and "_" before "c".
  EXPECT_THAT(AllPaths("lib"), ElementsAre("/A/b/f.mkv", "/a/b_x", "/a/bc"));
  EXPECT_THAT(AllPaths("lib2"), ElementsAre("/a/b/c.mkv"));
  // "%" and "_" are ordinary characters.
  ASSERT_TRUE(RemoveBlackRecord("lib", "/a/b%").has_value());
  // As a wildcard "_" would match the "c" of "/a/bc", and "%" above would match "/a/b_x" as well.
  // All three rows must remain.
  ASSERT_TRUE(RemoveBlackRecord("lib", "/a/b_").has_value());
  EXPECT_EQ(AllPaths("lib").size(), 3u);

  ASSERT_TRUE(DelMediaDeleteByPath("lib", "/a/bc").has_value());
  EXPECT_THAT(AllPaths("lib"), ElementsAre("/A/b/f.mkv", "/a/b_x"));
  ASSERT_TRUE(DelMediaDelete("lib").has_value());
  EXPECT_TRUE(AllPaths("lib").empty());
  // Clearing one library leaves the record of the other in place.
  EXPECT_EQ(AllPaths("lib2").size(), 1u);
}

TEST_F(DeletedPathTest, FolderViewListings) {
  ASSERT_TRUE(CreateFolderDelete("lib", "/v/Gone").has_value());
  ASSERT_TRUE(CreateFolderDelete("lib", "/v/A/Deep").has_value());
  ASSERT_TRUE(CreateMediaDelete("lib", "/v/file.mkv").has_value());
  ASSERT_TRUE(CreateMediaDelete("lib", "/v/A/B/x.mkv").has_value());
  ASSERT_TRUE(CreateMediaDelete("lib", "/v/A/y.mkv").has_value());
  // "/vX" shares the letters of "/v" but is not below it, so its file must stay out of the
  // listings.
  ASSERT_TRUE(CreateMediaDelete("lib", "/vX/z.mkv").has_value());
  ASSERT_TRUE(CreateMediaDelete("other", "/v/C/w.mkv").has_value());
  EXPECT_THAT(ListDeleteByMdbGuidAndStartDir("lib", "/v"), ElementsAre("/v/Gone"));
  EXPECT_THAT(ListDeleteFileByMdbGuidAndStartDir("lib", "/v"), ElementsAre("/v/file.mkv"));
  // Removed folders add nothing here, so "/v/A/Deep" does not appear. The three results are the
  // directories of file.mkv, y.mkv and x.mkv.
  EXPECT_THAT(Sorted(ListDeleteDirFromFileByMdbGuidAndStartDir("lib", "/v")), ElementsAre("/v", "/v/A", "/v/A/B"));
  EXPECT_THAT(ListAllDeleteByMdbGuid("none"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace zelk::storage
