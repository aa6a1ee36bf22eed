#include "internal/cache/mdb/mdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "internal/model/itemtype/itemtype.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/library.h"
#include "internal/storage/server_row.h"
#include "support/tempdir.h"

namespace zelk::mdbcache {
namespace {

namespace fs = std::filesystem;

class LibraryInfoTest : public storage::testing::CatalogueTest {
 protected:
  // The settings the code under test reads, held for this test alone.
  setting::BoundSettings settings_;
  void SetUp() override {
    CatalogueTest::SetUp();
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = (root_ / "meta").string()}));
    zelkcache::Delete("mdb_cache_lib");
  }
  void TearDown() override {
    zelkcache::Delete("mdb_cache_lib");
    CatalogueTest::TearDown();
  }
  // The shared loads, as the process binds its own.
  BoundCaches caches_;
  zelkimage::ImageStore images_{{.sources = {.MetaDir = [] { return setting::GetMetaDir(); }}}};
  zelkimage::ImageStoreBinding imagesBinding_{zelkimage::BindImageStore(images_)};
  void Library() {
    AddItem({.Guid = "lib",
             .Type = itemtype::MediaDB,
             .Lan = "en",
             .Title = "Films",
             .SortNum = 3,
             .Path = "/vol1/a,/vol1/b"});
  }
  // A title of the library, updated at `when`, with a poster file or not.
  void Titled(const std::string& guid, std::int64_t when, bool posterExists) {
    const std::string poster = "/aa/01/" + guid + ".jpg";
    AddItem({.Guid = guid, .Type = itemtype::Movie, .Title = guid, .Posters = poster}, "lib");
    Exec("UPDATE item SET update_time = ? WHERE guid = ?", {db::Value(when), db::Value(guid)});
    if (posterExists) testsupport::WriteFile(root_ / ("meta/img" + poster), "jpg");
  }
};

TEST_F(LibraryInfoTest, BuildsFromTheRowItsSettingsAndExistingPosters) {
  Library();
  Put(storage::MediadbConfigMapping(), {{.ItemGuid = "lib",
                                         .SubtitleLan = "chi",
                                         .AudoScrapSubtitle = 1,
                                         .Category = "Others",
                                         .IncludeAdult = true,
                                         .ViewType = 2,
                                         .AutoProgressThumb = 1,
                                         .SkipFilesize = 50}});
  // Ten newest titles, six of whose poster files exist; an eleventh, older
  // one with a poster never counts.
  const bool exists[] = {false, true, true, false, true, false, true, true, false, true};
  for (int i = 0; i < 10; ++i) Titled("m" + std::to_string(i), 1000 - i, exists[i]);
  Titled("old", 1, true);

  auto info = Single::GetByGuid("lib");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "Films");
  EXPECT_EQ(info->DirList, (std::vector<std::string>{"/vol1/a", "/vol1/b"}));
  EXPECT_EQ(info->Lan, "en");
  EXPECT_EQ(info->SortNum, 3);
  EXPECT_EQ(info->Posters,
            (std::vector<std::string>{"/aa/01/m1.jpg", "/aa/01/m2.jpg", "/aa/01/m4.jpg", "/aa/01/m6.jpg"}));
  EXPECT_EQ(info->Category, "Others");
  EXPECT_EQ(info->SubtitleLan, "chi");
  EXPECT_EQ(info->AutoScrapSubtitle, 1);
  EXPECT_TRUE(info->IncludeAdult);
  EXPECT_EQ(info->ViewType, 2);
  EXPECT_EQ(info->SkipFilesize, 0);  // not carried into the record
  EXPECT_EQ(info->ToJson()["include_adult"], true);

  // Cached for 60 s: a change reaches readers after ClearCache.
  Exec("UPDATE item SET title = 'Renamed' WHERE guid = 'lib'");
  EXPECT_EQ(Single::GetByGuid("lib"), info);
  Single::ClearCache("lib");
  EXPECT_EQ(Single::GetByGuid("lib")->Name, "Renamed");
}

TEST_F(LibraryInfoTest, OnlyLibrariesAreAnswered) {
  AddItem({.Guid = "movie", .Type = itemtype::Movie, .Title = "A film"});
  EXPECT_EQ(Single::GetByGuid("movie"), nullptr);
  EXPECT_FALSE(zelkcache::Has("mdb_cache_movie"));
  EXPECT_EQ(Single::GetByGuid("missing"), nullptr);
  EXPECT_EQ(Single::GetByGuid(""), nullptr);

  // Without a settings row or posters: the row's part only.
  Library();
  auto info = Single::GetByGuid("lib");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Category, "");
  EXPECT_TRUE(info->Posters.empty());
  EXPECT_FALSE(info->ToJson().contains("include_adult"));
}

TEST_F(LibraryInfoTest, LoadConcurrency) {
  Library();
  std::vector<std::shared_ptr<const model::MdbInfo>> got(20);
  std::vector<std::thread> threads;
  for (auto& slot : got) threads.emplace_back([&slot] { slot = Single::GetByGuid("lib"); });
  for (auto& t : threads) t.join();
  for (const auto& info : got) {
    ASSERT_TRUE(info);
    EXPECT_EQ(info, got.front());  // one shared record
  }
}

// A load that read the library's row before a change and its clear neither
// stores what it read nor hands it to a caller that came after the clear.
TEST_F(LibraryInfoTest, ALoadBegunBeforeAChangeIsNeitherStoredNorShared) {
  Library();
  Titled("m0", 1000, true);
  // The load reads the row first, then looks for the poster files: it is held
  // there, the row already read, the first time.
  std::promise<void> reading, go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> first{true};
  const auto heldOnce = [&] {
    if (first.exchange(false)) {
      reading.set_value();
      released.wait();
    }
    return (root_ / "meta").string();
  };
  zelkimage::ImageStore holding{{.sources = {.MetaDir = heldOnce}}};
  zelkimage::ImageStoreBinding holdingBinding = zelkimage::BindImageStore(holding);

  auto early = std::async(std::launch::async, [] { return Single::GetByGuid("lib"); });
  reading.get_future().wait();
  Exec("UPDATE item SET title = 'Renamed' WHERE guid = 'lib'");
  Single::ClearCache("lib");
  auto late = std::async(std::launch::async, [] { return Single::GetByGuid("lib"); });
  // Its own load, not the held one: the bound only ends a failed run.
  const bool lateAlone = late.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  go.set_value();
  EXPECT_TRUE(lateAlone) << "a caller after the clear waited for the load begun before it";
  const auto earlyInfo = early.get();
  ASSERT_TRUE(earlyInfo);
  EXPECT_EQ(earlyInfo->Name, "Films");  // what its caller asked before the change
  const auto lateInfo = late.get();
  ASSERT_TRUE(lateInfo);
  EXPECT_EQ(lateInfo->Name, "Renamed");
  EXPECT_EQ(Single::GetByGuid("lib")->Name, "Renamed");
}

TEST(UserCaches, ListsAndCountsPerUser) {
  zelkcache::BoundProcessCache cache;
  const std::vector<MediaDbInfo> kept = {{.Guid = "lib"}};
  // Without the process's caches nothing is kept.
  MdbInfoList::SetMdbInfoListByUserGuid("u1", kept);
  Sum::SetByUserGuid("u1", {{"Movie", 3}});
  EXPECT_TRUE(MdbInfoList::GetMdbInfoListByUserGuid("u1").empty());
  EXPECT_FALSE(Sum::GetByUserGuid("u1"));

  BoundCaches caches;
  EXPECT_TRUE(MdbInfoList::GetMdbInfoListByUserGuid("").empty());
  MdbInfoList::SetMdbInfoListByUserGuid("", {{.Guid = "x"}});
  EXPECT_TRUE(MdbInfoList::GetMdbInfoListByUserGuid("").empty());

  const std::vector<MediaDbInfo> list = {{.Guid = "lib", .Title = "Films", .Category = "Movie"}};
  MdbInfoList::SetMdbInfoListByUserGuid("u1", list);
  MdbInfoList::SetMdbInfoListByUserGuid("u2", list);
  EXPECT_EQ(MdbInfoList::GetMdbInfoListByUserGuid("u1"), list);
  MdbInfoList::DelMdbInfoListByUserGuid("u1");
  EXPECT_TRUE(MdbInfoList::GetMdbInfoListByUserGuid("u1").empty());
  EXPECT_EQ(MdbInfoList::GetMdbInfoListByUserGuid("u2"), list);
  MdbInfoList::ClearCache();
  EXPECT_TRUE(MdbInfoList::GetMdbInfoListByUserGuid("u2").empty());
  MdbInfoList::SetMdbInfoListByUserGuid("u2", list);
  EXPECT_EQ(MdbInfoList::GetMdbInfoListByUserGuid("u2"), list);

  EXPECT_FALSE(Sum::GetByUserGuid("u1"));
  Sum::SetByUserGuid("u1", {{"Movie", 3}});
  Sum::SetByUserGuid("", {{"Movie", 3}});
  EXPECT_EQ(Sum::GetByUserGuid("u1"), (Sum::Counts{{"Movie", 3}}));
  EXPECT_FALSE(Sum::GetByUserGuid(""));
  Sum::DelSumByUserGuid("u1");
  EXPECT_FALSE(Sum::GetByUserGuid("u1"));
}

}  // namespace
}  // namespace zelk::mdbcache
