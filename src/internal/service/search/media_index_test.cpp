// The indexing service over the real media index: what the builders announce
// and what a rebuild reads is found by the searches the APIs make.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "internal/service/search/index_service.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/person.h"

namespace zelk::search {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> HitIds(const ZelkSearchResult& r) {
  std::vector<std::string> ids;
  for (const auto& h : r.Hits) ids.push_back(h.ID);
  return ids;
}

class MediaIndexTest : public storage::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    indexmgr::DictInit = false;
    indexmgr::Init((root_ / "index").string());
    AddItem(storage::Item{.Guid = "m1",
                          .Pinyin = R"({"复仇者联盟": ["fu chou zhe lian meng"]})",
                          .Type = itemtype::Movie,
                          .Title = "复仇者联盟",
                          .OriginalTitle = "The Avengers"});
    AddItem(storage::Item{.Guid = "t1", .Type = itemtype::TV, .Title = "流浪地球"});
    AddItem(storage::Item{.Guid = "s1", .Type = itemtype::Season, .Title = "第 1 季", .ParentGuid = "t1"});
    Put(storage::PersonMapping(), std::vector<storage::Person>{{.Guid = "p1", .Lan = "zh", .Name = "吴京"}});
    Put(storage::ItemPersonMapping(),
        std::vector<storage::ItemPerson>{{.ItemGuid = "s1", .PersonGuid = "p1", .Role = "刘培强"}});
  }
  void TearDown() override {
    indexmgr::Init("");
    CatalogueTest::TearDown();
  }

  std::vector<std::string> Search(IndexService& svc, const std::string& text) {
    ZelkSearchResult r = svc.DoSearch(ZelkSearchReq{.Text = text, .Size = 80});
    EXPECT_EQ(r.Code, 0) << text;
    return HitIds(r);
  }
};

TEST_F(MediaIndexTest, RebuildThenSearch) {
  IndexService svc;
  ASSERT_TRUE(svc.RebuildIndex().has_value());
  EXPECT_EQ(Search(svc, "复仇者联盟"), std::vector<std::string>{"m1"});
  EXPECT_EQ(Search(svc, "avengers"), std::vector<std::string>{"m1"});  // through the original title
  EXPECT_EQ(Search(svc, "fczlm"), std::vector<std::string>{"m1"});     // pinyin initials
  // The person's own document first, then the show that credits them on its season.
  EXPECT_EQ(Search(svc, "吴京"), (std::vector<std::string>{"p1", "t1"}));
  EXPECT_EQ(Search(svc, "nothing like it"), std::vector<std::string>{});

  ASSERT_TRUE(svc.DelIndexByGuid("m1").has_value());
  EXPECT_EQ(Search(svc, "复仇者联盟"), std::vector<std::string>{});
  ASSERT_TRUE(svc.DelAllIndex().has_value());
  EXPECT_EQ(Search(svc, "吴京"), std::vector<std::string>{});
}

TEST_F(MediaIndexTest, AnnouncedItemsAreFoundAfterTheBatchIsWritten) {
  IndexService svc;
  std::jthread runner([&] { svc.RunBuildIndex(); });
  ASSERT_TRUE(svc.SendIndexGuid(IndexGuid{.Guid = "m1", .Type = itemtype::Movie, .Lan = "zh"}));
  ASSERT_TRUE(svc.SendIndexItem(
      IndexItem{.Item = storage::Item{.Guid = "d1", .Type = itemtype::Directory, .Title = "家庭录像", .LogicType = 1},
                .Type = itemtype::Directory}));
  ASSERT_TRUE(svc.WaitIdle(5s));
  svc.FlushPendingIndexes();
  EXPECT_EQ(Search(svc, "复仇者联盟"), std::vector<std::string>{"m1"});
  EXPECT_EQ(Search(svc, "家庭录像"), std::vector<std::string>{"d1"});
  svc.Stop();
}

}  // namespace
}  // namespace zelk::search
