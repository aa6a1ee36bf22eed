/*
 * Tests the access decisions and the sort check with tables of cases. AccessTest fills a test
 * database with one open, one closed and one unlinked item, then asks for each as different users.
 * The sort check needs no such data and runs without the fixture.
 */
#include "internal/handler/item_access.h"

#include <gtest/gtest.h>

#include "internal/cache/mdb/mdb.h"
#include "internal/handler/item_browse_fixture_test.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/service/file_view/file_view.h"

namespace zelk::handler {
namespace {

using testing::BrowseTest;

// Adds three movies and three media files to the users and libraries of BrowseTest: "open" in the
// library the listed user may read, "shut" in the closed one, "orphan" in none.
class AccessTest : public BrowseTest {
 protected:
  void SetUp() override {
    // Must run first: it sets the suffix G appends and the library guids used below.
    BrowseTest::SetUp();
    AddItem({.Guid = G("open"), .Type = itemtype::Movie, .Title = "Open"}, lib_);
    AddItem({.Guid = G("shut"), .Type = itemtype::Movie, .Title = "Shut"}, closed_);
    AddItem({.Guid = G("orphan"), .Type = itemtype::Movie, .Title = "Orphan"});
    AddMedia(G("m-open"), G("open"), "/m/open.mkv");
    AddMedia(G("m-shut"), G("shut"), "/c/shut.mkv");
    // Its item is never added, which gives the case of a file whose item is gone.
    AddMedia(G("m-gone"), G("no-item"), "/m/gone.mkv");
  }

  // The code requireItemAccess answers: 0 with the library, or the error code.
  std::pair<std::int64_t, std::string> Item(const std::string& user, const std::string& guid) {
    auto r = requireItemAccess(user, guid);
    if (r) return {0, *r};
    // The library is left empty on an error, so failing cases in the table expect "".
    return {zelkerror::FromError(r.error()).Code, ""};
  }
  std::string Folder(const std::string& library, const std::string& path) {
    auto info = mdbcache::Single::GetByGuid(library);
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void. The
    // caller stops on the empty guid instead.
    EXPECT_TRUE(info);
    return info ? file_view::FileViewGuid(*info, path, true) : std::string();
  }
};

// Every route that takes a guid relies on this one decision.
TEST_F(AccessTest, ItemsFoldersAndLibrariesByUser) {
  const std::string openFolder = Folder(lib_, "/m");
  const std::string shutFolder = Folder(closed_, "/c");
  // An empty folder guid would be answered with -6 and blur the cases below.
  ASSERT_FALSE(openFolder.empty());
  ASSERT_FALSE(shutFolder.empty());
  // Each row names a user, a guid and the expected answer. The administrator reaches the closed
  // library, yet gets -5 for the orphan, which exists without a link, and -6 for a guid that was
  // never added. "ghost" has no user row and is refused like a user without permission.
  struct Case {
    std::string user, guid;
    std::int64_t code;
    std::string library;
  } cases[] = {
      {admin_, G("open"), 0, lib_},    {admin_, G("shut"), 0, closed_},
      {admin_, closed_, 0, closed_},   {admin_, G("orphan"), -5, ""},  // no library reaches it
      {admin_, G("missing"), -6, ""},  {listed_, G("open"), 0, lib_},
      {listed_, lib_, 0, lib_},        {listed_, G("shut"), -5, ""},
      {listed_, closed_, -5, ""},      {listed_, openFolder, 0, lib_},
      {listed_, shutFolder, -5, ""},   {listed_, "fv_" + G("nofolder"), -6, ""},
      {none_, G("open"), -5, ""},      {none_, lib_, -5, ""},
      {G("ghost"), G("open"), -5, ""}, {listed_, "", -6, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Item(c.user, c.guid), std::make_pair(c.code, c.library)) << c.user << " " << c.guid;
  }
  EXPECT_TRUE(getUserItemAncestor(G("open"), listed_));
  EXPECT_FALSE(getUserItemAncestor(G("shut"), listed_));
  EXPECT_FALSE(getUserItemAncestor(lib_, listed_));  // libraries have no link
}

TEST_F(AccessTest, MediaFilesFollowTheirItem) {
  struct Case {
    std::string media;
    std::int64_t code;
  } cases[] = {{G("m-open"), 0}, {G("m-shut"), -5}, {G("m-gone"), -5}, {G("m-none"), -6}, {"", -6}};
  // "m-gone" and "m-none" mark the difference: a known file with a missing item gives -5, an
  // unknown file gives -6.
  for (const Case& c : cases) {
    auto r = requireMediaAccess(listed_, c.media);
    EXPECT_EQ(r ? 0 : zelkerror::FromError(r.error()).Code, c.code) << c.media;
    if (r) {
      EXPECT_EQ(r->ItemGuid, G("open"));
    }
  }
}

TEST(SortCheck, OnlyItemColumnsAndDirections) {
  struct Case {
    const char* column;
    const char* type;
    bool ok;
  } cases[] = {
      {"", "", true},
      {"sort_title", "ASC", true},
      {"update_time", "desc", true},
      {"create_time", "", true},
      {"sort_title", "up", false},
      {"title; DROP TABLE item", "asc", false},
      {"item.title", "asc", false},
      {"no_such_column", "", false},
      // Columns the catalogue keeps for its list pages, in no record.
      {"newest_video_duration", "asc", false},
      {"resolution_tags", "", false},
  };
  // Column and direction must both pass: "sort_title" is accepted with "ASC" but refused with
  // "up", and an unknown column is refused even with an empty direction.
  for (const Case& c : cases) {
    model::ItemListReq req;
    req.SortColum = model::SortColumn(c.column);
    req.SortType = model::SortType(c.type);
    EXPECT_EQ(checkSortReq(req), c.ok) << c.column << " " << c.type;
  }
}

}  // namespace
}  // namespace zelk::handler
