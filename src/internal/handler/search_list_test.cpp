// The search list over an index that answers fixed hits: the per-type cap,
// the one-character rule and the order of films, other titles and people.
#include <gtest/gtest.h>

#include <memory>

#include "internal/handler/search_list.h"

#include "internal/handler/item_browse_fixture_test.h"
#include "internal/service/search/facade.h"
#include "internal/storage/person.h"

namespace zelk::handler {
namespace {

// Answers every search with the hits it was given, best first.
class FixedHitsIndex : public search::IndexFacade {
 public:
  explicit FixedHitsIndex(std::vector<search::FacadeHit> hits) : hits_(std::move(hits)) {}
  search::FacadeResult AddMediaIndex(const search::ZelkIndex&) override { return {}; }
  search::FacadeResult AddMediaIndexBatch(const std::vector<search::ZelkIndex>&) override { return {}; }
  search::FacadeResult DelMediaIndex(const std::string&) override { return {}; }
  search::FacadeResult DelMediaAll() override { return {}; }
  search::FacadeResult SetMediaIndexDir(const std::string&) override { return {}; }
  search::FacadeSearchResult SearchMedia(const std::string&, std::int64_t, std::int64_t,
                                         const search::SearchMatches&) override {
    return {.Hits = hits_, .Total = hits_.size()};
  }
  bool Ready() override { return true; }
  search::FacadeResult BeginRebuild() override { return {}; }
  search::FacadeResult EndRebuild(bool) override { return {}; }

 private:
  std::vector<search::FacadeHit> hits_;
};

class SearchListTest : public testing::BrowseTest {
 protected:
  void TearDown() override {
    search::SetIndexFacade(nullptr);
    BrowseTest::TearDown();
  }
  void Hits(std::vector<search::FacadeHit> hits) {
    search::SetIndexFacade(std::make_shared<FixedHitsIndex>(std::move(hits)));
  }
  void Title(const std::string& guid, const itemtype::ItemType& type, const std::string& title) {
    AddItem({.Guid = G(guid), .Type = type, .Title = title}, lib_);
  }
  // "guid" of each entry (suffix removed), in answer order.
  std::vector<std::string> Found(const std::string& text) {
    model::ItemListReq req;
    req.UserGuid = listed_;
    std::vector<std::string> out;
    for (const auto& e : Data(GetSearchList(text, req))) {
      std::string guid = e["guid"];
      out.push_back(guid.substr(0, guid.rfind('-')));
    }
    return out;
  }
};

TEST_F(SearchListTest, AtMostTwentyTitlesOfOneTypeWhateverTheirRank) {
  std::vector<search::FacadeHit> hits;
  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) {
    const std::string g = "ep" + std::to_string(i);
    Title(g, itemtype::Episode, "Episode " + std::to_string(i));
    hits.push_back({.ID = G(g), .Score = 10.0 - i * 0.01});
    if (i < 20) want.push_back(g);
  }
  Title("film1", itemtype::Movie, "Film one");
  Title("film2", itemtype::Movie, "Film two");
  hits.push_back({.ID = G("film1"), .Score = 9.5});
  hits.push_back({.ID = G("film2"), .Score = 9.4});
  Hits(hits);
  // Films within a fifth of an episode's score go before it.
  want.insert(want.begin(), {"film1", "film2"});
  EXPECT_EQ(Found("episode"), want);
}

TEST_F(SearchListTest, OrderAndTheOneCharacterRule) {
  Title("tv", itemtype::TV, "Avenue");
  Title("film", itemtype::Movie, "Avenue Q");
  Title("far", itemtype::Movie, "B-side");
  Title("shut", itemtype::Movie, "Avenue shut");
  Exec("DELETE FROM item_ancestor WHERE item_guid = ?", {db::Value(G("shut"))});
  Link(G("shut"), closed_);
  Put(storage::PersonMapping(), std::vector<storage::Person>{{.Guid = G("ann"), .ZelkId = G("z"), .Name = "Ann A"}});
  Put(storage::ItemPersonMapping(),
      std::vector<storage::ItemPerson>{{.ItemGuid = G("tv"), .PersonGuid = G("ann"), .Job = "Actor"}});
  Hits({{.ID = G("ann"), .Score = 10},
        {.ID = G("tv"), .Score = 9},
        {.ID = G("shut"), .Score = 8.5},
        {.ID = G("film"), .Score = 8.9},
        {.ID = G("far"), .Score = 1}});
  // A person ranks after titles of close score; a film scored far below
  // stays behind; a title of an unreadable library is never answered.
  EXPECT_EQ(Found("av"), (std::vector<std::string>{"film", "tv", "ann", "far"}));
  // One character: only titles and names that hold it.
  EXPECT_EQ(Found("Q"), (std::vector<std::string>{"film"}));
  EXPECT_EQ(Found("n"), (std::vector<std::string>{"film", "tv", "ann"}));
}

}  // namespace
}  // namespace zelk::handler
