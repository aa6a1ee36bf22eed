/*
 * Checks the library list against a real catalogue database: who sees what, in which order, what
 * is cached and which posters appear. SetUp writes the libraries, users and one grant. The caches
 * live longer than the database of a single test, so Forget clears them on both sides of each
 * test, and tests drop single entries themselves where a change must show.
 */
#include "internal/service/user.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/cache/mdb/mdb.h"
#include "internal/manager/manager.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/service/mdb/mdb.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/library.h"

namespace zelk::service::user {
namespace {

using Titles = std::vector<std::string>;

// Three libraries ("Films" sorted first, then "Shows" and "Music" by age);
// "admin" sees them all, "listed" is granted "Shows", "none" nothing.
class LibraryListTest : public storage::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // Arguments are guid, title, sort number and creation time. Films is the newest (300) but has
    // the lowest sort number and comes first; Shows and Music tie at 5, so the older Shows (100)
    // goes before Music (200).
    Library("shows", "Shows", 5, 100);
    Library("films", "Films", 1, 300);
    Library("music", "Music", 5, 200);
    Put(storage::MediadbConfigMapping(), {{.ItemGuid = "shows", .Category = "TV", .ViewType = 2}});
    User("admin", 1, 0);
    User("listed", 0, 1);
    User("none", 0, 1);
    Grant("listed", "shows");
    // The system counts as initialized only with a server row; UninitialisedSystemAnswersNothing
    // deletes this one.
    Exec("INSERT INTO media_server (guid, name) VALUES ('srv', 'nas')");
    Forget();
  }
  void TearDown() override {
    Forget();
    CatalogueTest::TearDown();
  }
  // The libraries each user sees, kept as the process keeps them.
  mdbcache::BoundCaches libraryCaches_;
  // The process-wide caches outlive a test's database.
  void Forget() {
    // The initialized state is cached as well and would otherwise carry over from one test to the
    // next.
    zelkcache::Delete(manager::kInitializedKey);
    for (const char* u : {"admin", "listed", "none"}) {
      mdb::DelUserAccessCache(u);
      mdbcache::MdbInfoList::DelMdbInfoListByUserGuid(u);
    }
  }
  void Library(const std::string& guid, const std::string& title, std::int64_t sortNum, std::int64_t created) {
    AddItem({.Guid = guid, .Type = itemtype::MediaDB, .Title = title, .CreateTime = created});
    Exec("UPDATE item SET sort_num = ? WHERE guid = ?", {db::Value(sortNum), db::Value(guid)});
  }
  void User(const std::string& guid, std::int64_t isAdmin, std::int64_t permission) {
    Exec("INSERT INTO user (guid, username, is_admin, media_permission, status) VALUES (?, ?, ?, ?, 1)",
         {db::Value(guid), db::Value(guid), db::Value(isAdmin), db::Value(permission)});
  }
  void Grant(const std::string& user, const std::string& lib) {
    Exec("INSERT INTO item_user (user_guid, item_guid, is_admin) VALUES (?, ?, 1)", {db::Value(user), db::Value(lib)});
  }
  static Titles TitlesOf(const std::vector<mdbcache::MediaDbInfo>& list) {
    Titles out;
    for (const auto& e : list) out.push_back(e.Title);
    return out;
  }
};

TEST_F(LibraryListTest, EachUserSeesExactlyTheGrantedLibraries) {
  auto [all, allErr] = GetMediaDBList("admin");
  EXPECT_EQ(allErr, std::nullopt);
  EXPECT_EQ(TitlesOf(all), (Titles{"Films", "Shows", "Music"}));
  auto [granted, grantedErr] = GetMediaDBList("listed");
  EXPECT_EQ(grantedErr, std::nullopt);
  // An assertion rather than an expectation, because granted[0] is read next.
  ASSERT_EQ(TitlesOf(granted), Titles{"Shows"});
  EXPECT_EQ(granted[0].Guid, "shows");
  EXPECT_EQ(granted[0].Category, "TV");
  EXPECT_EQ(granted[0].ViewType, 2);
  // A user without a row gets an empty list.
  EXPECT_EQ(TitlesOf(GetMediaDBList("ghost").first), Titles{});
}

TEST_F(LibraryListTest, EmptyListIsNotKeptSoAGrantShowsAtOnce) {
  EXPECT_TRUE(GetMediaDBList("none").first.empty());
  // Looks into the cache itself, since an empty result alone would not tell whether it had been
  // kept.
  EXPECT_TRUE(mdbcache::MdbInfoList::GetMdbInfoListByUserGuid("none").empty());
  Grant("none", "music");
  mdb::DelUserAccessCache("none");  // as the grant does
  EXPECT_EQ(TitlesOf(GetMediaDBList("none").first), Titles{"Music"});

  // A list with libraries is kept.
  Exec("DELETE FROM item_user WHERE user_guid = 'none'");
  // Only the access cache is dropped. The grant's row is gone too, so the Music found next can
  // only come from the kept list.
  mdb::DelUserAccessCache("none");
  EXPECT_EQ(TitlesOf(GetMediaDBList("none").first), Titles{"Music"});
}

TEST_F(LibraryListTest, UninitialisedSystemAnswersNothing) {
  Exec("DELETE FROM media_server");
  // Nothing asked for the list before the delete, so no initialized state from this test is cached
  // yet.
  auto [list, err] = GetMediaDBList("admin");
  EXPECT_EQ(err, zelkerror::Uninitialized);
  EXPECT_TRUE(list.empty());
}

TEST_F(LibraryListTest, PostersOfTheLatestItemsWithImages) {
  const std::filesystem::path meta = root_ / "meta";
  // Declared before the binding, so that the store is still there when the binding is released.
  zelkimage::ImageStore images({.sources = {.MetaDir = [meta] { return meta.string(); }}});
  auto bound = zelkimage::BindImageStore(images);
  const std::string poster = "/ab/cd/poster.jpg";
  // The image has to exist on disk, as a poster path without a file is left out.
  std::filesystem::create_directories(std::filesystem::path(zelkimage::GetImageFullFilePath(poster)).parent_path());
  std::ofstream(zelkimage::GetImageFullFilePath(poster)) << "jpg";
  AddItem({.Guid = "film", .Type = itemtype::Movie, .Title = "F", .Posters = poster, .UpdateTime = 5}, "films");
  // Newer than "film" (6 against 5), but its image does not exist, so Films shows just the one
  // poster.
  AddItem({.Guid = "lost", .Type = itemtype::Movie, .Title = "L", .Posters = "/no/such.jpg", .UpdateTime = 6}, "films");
  auto [list, err] = GetMediaDBList("admin");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Posters, std::vector<std::string>{poster});
  EXPECT_TRUE(list[1].Posters.empty());
}

}  // namespace
}  // namespace zelk::service::user
