// The indexing service over the real media index: what the builders announce
// and what a rebuild reads is found by the searches the APIs make.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "infra/zelk-media-search/indexmgr/testutil.h"
#include "internal/service/search/index_service.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/person.h"

namespace zelk::search {
namespace {

using namespace std::chrono_literals;

// Keeps the order of the hits, so comparing the result checks the ranking as well as the ids.
std::vector<std::string> HitIds(const ZelkSearchResult& r) {
  std::vector<std::string> ids;
  for (const auto& h : r.Hits) ids.push_back(h.ID);
  return ids;
}

// Gives each test a small catalogue and a real media index in a directory below the fixture's
// root. The tests create their services with default options, which makes them use the index bound
// here.
class MediaIndexTest : public storage::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // Follows the base set-up, which prepares the root directory that this path is built from.
    indexmgr::Init((root_ / "index").string());
    AddItem(storage::Item{.Guid = "m1",
                          .Pinyin = R"({"复仇者联盟": ["fu chou zhe lian meng"]})",
                          .Type = itemtype::Movie,
                          .Title = "复仇者联盟",
                          .OriginalTitle = "The Avengers"});
    AddItem(storage::Item{.Guid = "t1", .Type = itemtype::TV, .Title = "流浪地球"});
    AddItem(storage::Item{.Guid = "s1", .Type = itemtype::Season, .Title = "第 1 季", .ParentGuid = "t1"});
    Put(storage::PersonMapping(), std::vector<storage::Person>{{.Guid = "p1", .Lan = "zh", .Name = "吴京"}});
    // The credit sits on the season, yet a search for the person must find the show t1, as a
    // season has no document of its own.
    Put(storage::ItemPersonMapping(),
        std::vector<storage::ItemPerson>{{.ItemGuid = "s1", .PersonGuid = "p1", .Role = "刘培强"}});
  }
  // Goes in the reverse order of SetUp: the index leaves its directory before the base fixture is
  // taken down.
  void TearDown() override {
    indexmgr::Init("");
    CatalogueTest::TearDown();
  }

  std::vector<std::string> Search(IndexService& svc, const std::string& text) {
    ZelkSearchResult r = svc.DoSearch(ZelkSearchReq{.Text = text, .Size = 80});
    EXPECT_EQ(r.Code, 0) << text;
    return HitIds(r);
  }

  // Binds the index for as long as the fixture lives. Being a member, it exists before SetUp gives
  // it a directory and before a test creates a service.
  indexmgr::BoundMediaIndex mediaIndex_;
};

TEST_F(MediaIndexTest, RebuildThenSearch) {
  IndexService svc;
  // No flush is needed afterwards: when a rebuild returns with success, its documents can already
  // be searched.
  ASSERT_TRUE(svc.RebuildIndex().has_value());
  EXPECT_EQ(Search(svc, "复仇者联盟"), std::vector<std::string>{"m1"});
  EXPECT_EQ(Search(svc, "avengers"), std::vector<std::string>{"m1"});  // through the original title
  // The initials of "fu chou zhe lian meng", taken from the Pinyin field.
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
  // The folder d1 has no row in the database, so it can only be found through the item carried in
  // this message.
  ASSERT_TRUE(svc.SendIndexItem(
      IndexItem{.Item = storage::Item{.Guid = "d1", .Type = itemtype::Directory, .Title = "家庭录像", .LogicType = 1},
                .Type = itemtype::Directory}));
  ASSERT_TRUE(svc.WaitIdle(5s));
  // WaitIdle only promises that the documents are built, and they may still sit in the batch; the
  // flush makes them searchable.
  svc.FlushPendingIndexes();
  EXPECT_EQ(Search(svc, "复仇者联盟"), std::vector<std::string>{"m1"});
  EXPECT_EQ(Search(svc, "家庭录像"), std::vector<std::string>{"d1"});
  // Lets RunBuildIndex return, so that the runner can be joined at the end of the test.
  svc.Stop();
}

// The live path (what the builders announce) and a rebuild write the same
// documents: every term, frequency, position, value and stored field.
TEST_F(MediaIndexTest, ARebuildWritesWhatTheLivePathWrites) {
  // Brings together several titles, aliases and credits, one of them without a role. The credits
  // below are listed as p3, p2, p1, and as positions are compared too, both paths must agree on
  // the order of the names.
  AddItem(storage::Item{.Guid = "m2",
                        .Pinyin = R"({"無間道": ["wu jian dao"]})",
                        .Type = itemtype::Movie,
                        .Title = "無間道",
                        .OriginalTitle = "Infernal Affairs",
                        .AlternativeTitles = R"({"titles": [{"title": "Mou gaan dou"}, {"title": "IA"}]})"});
  AddItem(storage::Item{.Guid = "v1", .Type = itemtype::Video, .Title = "家庭录像 2019"});
  // The same object is stored as a row and sent as a message, so both paths start from equal data.
  // The people below are shared in the same way.
  const storage::Item folder{.Guid = "fv_1", .Type = itemtype::Directory, .Title = "Holiday 假期", .LogicType = 1};
  AddItem(folder);
  const std::vector<storage::Person> people = {{.Guid = "p2", .Lan = "zh", .Name = "梁朝偉", .AlsoKnowAs = "Tony,偉仔"},
                                               {.Guid = "p3", .Lan = "en", .Name = "Andy Lau"}};
  Put(storage::PersonMapping(), people);
  Put(storage::ItemPersonMapping(),
      std::vector<storage::ItemPerson>{{.ItemGuid = "m2", .PersonGuid = "p3", .Role = "Lau Kin-ming"},
                                       {.ItemGuid = "m2", .PersonGuid = "p2", .Role = "Chan Wing-yan"},
                                       {.ItemGuid = "m2", .PersonGuid = "p1", .Role = ""}});

  const std::string live = (root_ / "live").string();
  const std::string rebuilt = (root_ / "rebuilt").string();
  // Each path writes to a directory of its own. The services live in separate scopes, so the first
  // is gone before the index moves to the second directory.
  indexmgr::Init(live);
  {
    IndexService svc;
    std::jthread runner([&] { svc.RunBuildIndex(); });
    for (const auto& [guid, type] : std::vector<std::pair<std::string, itemtype::ItemType>>{
             {"m1", itemtype::Movie}, {"m2", itemtype::Movie}, {"t1", itemtype::TV}, {"v1", itemtype::Video}}) {
      ASSERT_TRUE(svc.SendIndexGuid(IndexGuid{.Guid = guid, .Type = type, .Lan = "zh"}));
    }
    ASSERT_TRUE(svc.SendIndexItem(IndexItem{.Item = folder, .Type = itemtype::Directory}));
    // Written out again because p1 comes from SetUp; its fields must equal the stored row, or the
    // two indexes would differ.
    ASSERT_TRUE(svc.SendIndexItem(
        IndexItem{.Person = storage::Person{.Guid = "p1", .Lan = "zh", .Name = "吴京"}, .Type = itemtype::Person}));
    for (const auto& p : people) ASSERT_TRUE(svc.SendIndexItem(IndexItem{.Person = p, .Type = itemtype::Person}));
    ASSERT_TRUE(svc.WaitIdle(5s));
    svc.Stop();
    // Stop leaves built documents in the batch, so without this flush the live index could lack
    // some of them.
    svc.FlushPendingIndexes();
  }
  indexmgr::Init(rebuilt);
  {
    IndexService svc;
    ASSERT_TRUE(svc.RebuildIndex().has_value());
  }
  // Takes the index off the rebuilt directory before both directories are dumped.
  indexmgr::Init("");

  const auto a = indexmgr::testing::DumpDocuments(live);
  const auto b = indexmgr::testing::DumpDocuments(rebuilt);
  std::vector<std::string> keys;
  for (const auto& [key, doc] : a) keys.push_back(key);
  // A key is "Q" followed by the guid. The season s1 is in the catalogue but must not appear here.
  EXPECT_EQ(keys, (std::vector<std::string>{"Qfv_1", "Qm1", "Qm2", "Qp1", "Qp2", "Qp3", "Qt1", "Qv1"}));
  for (const auto& [key, doc] : a) {
    auto other = b.find(key);
    ASSERT_NE(other, b.end()) << key << " only in the live index";
    EXPECT_EQ(doc, other->second) << key;
  }
  // The loop only finds documents that the rebuild lacks; equal sizes also rule out extra ones in
  // the rebuilt index.
  EXPECT_EQ(a.size(), b.size());
}

}  // namespace
}  // namespace zelk::search
