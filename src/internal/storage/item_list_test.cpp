#include "internal/storage/item_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <ostream>
#include <thread>
#include <utility>
#include <variant>

#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/item_delete.h"
#include "internal/storage/item_filter.h"
#include "internal/storage/kit.h"
#include "internal/storage/list_orders.h"
#include "internal/storage/list_pages.h"
#include "internal/storage/list_policy.h"
#include "internal/storage/order_reads.h"
#include "internal/storage/play_record.h"
#include "internal/storage/storage.h"

namespace zelk::storage {
namespace {

using Guids = std::vector<std::string>;

const Guids kAll = {"LM", "LO1", "LOF", "LX"};

// Four libraries: LM a movie library, LO1 an "Others" library shown as a list,
// LOF an "Others" library shown by folder, LX without settings. Update times
// are distinct, so the default order (newest update first) is total.
class ItemListTest : public testing::CatalogueTest {
 protected:
  void SetUp() override {
    // Titles that join a list are placed into its kept order on the
    // request's path unless a fixture says otherwise: the times measured
    // would make the path depend on the machine's speed.
    if (!placingByTimes_) libraryOptions_.listPages.placingDearer = [](std::size_t, std::size_t) { return false; };
    // The hooks a test sets in hooks_ (while no list is being read).
    auto forward = [](const std::function<void()>& hook) {
      return [&hook] {
        if (hook) hook();
      };
    };
    libraryOptions_.listPages.hooks = {.pageNumberTaken = forward(hooks_.pageNumberTaken),
                                       .pageReadChecked = forward(hooks_.pageReadChecked),
                                       .orderNumberTaken = forward(hooks_.orderNumberTaken)};
    CatalogueTest::SetUp();
    Exec(
        "INSERT INTO mediadb_config (item_guid, category, view_type) VALUES ('LM', 'Movie', 0), "
        "('LO1', 'Others', 1), ('LOF', 'Others', 0)");
    AddItem(Item{.Guid = "m1",
                 .ZelkId = "z",
                 .TmdbId = 7,
                 .Type = itemtype::Movie,
                 .Title = "one",
                 .SortTitle = "B",
                 .UpdateTime = 10},
            "LM");
    AddItem(Item{.Guid = "m2", .ImdbId = "tt2", .Type = itemtype::Movie, .SortTitle = "a", .UpdateTime = 20}, "LM");
    AddItem(Item{.Guid = "d1", .Type = itemtype::Directory, .UpdateTime = 5}, "LM");
    AddItem(Item{.Guid = "tv1", .ZelkId = "z3", .Type = itemtype::TV, .UpdateTime = 15}, "LM");
    AddItem(Item{.Guid = "s1", .Type = itemtype::Season, .ParentGuid = "tv1", .UpdateTime = 12}, "LM");
    AddItem(Item{.Guid = "v1", .Type = itemtype::Video, .ParentGuid = "d1", .UpdateTime = 7}, "LM");
    AddItem(Item{.Guid = "d2", .Type = itemtype::Directory, .Path = "/s/sub", .UpdateTime = 3}, "LM");
    AddItem(Item{.Guid = "ov1", .Type = itemtype::Video, .UpdateTime = 30}, "LO1");
    AddItem(Item{.Guid = "od", .Type = itemtype::Directory, .UpdateTime = 31}, "LO1");
    AddItem(Item{.Guid = "f1", .Type = itemtype::Directory, .LogicType = 1, .UpdateTime = 40}, "LOF");
    AddItem(Item{.Guid = "f2", .Type = itemtype::Directory, .ParentGuid = "f1", .LogicType = 2, .UpdateTime = 41},
            "LOF");
    AddItem(Item{.Guid = "fv1", .Type = itemtype::Video, .ParentGuid = "f1", .UpdateTime = 42}, "LOF");
    AddItem(Item{.Guid = "x1", .Type = itemtype::Movie, .UpdateTime = 50}, "LX");
    // m1 has two files in /s and a second link: still one entry.
    AddMedia("a", "m1", "/s/a.mkv");
    AddMedia("b", "m1", "/s/b.mkv");
    AddMedia("c", "m2", "/s/deeper/c.mkv");
    Exec("UPDATE item_media SET dir = '/s' WHERE guid IN ('a', 'b')");
    Exec("UPDATE item_media SET dir = '/s/deeper' WHERE guid = 'c'");
    Link("m1", "LO1");
    Exec(
        "INSERT INTO item_tag (item_guid, tag, type) VALUES ('m1', '28', 'Genre'), ('m2', '28', 'Genre'), "
        "('d1', '28', 'Genre'), ('d2', '28', 'Genre'), ('m1', '1080i', 'Resolution'), ('m2', '1080p', 'Resolution'), "
        "('m2', '3', 'MatchType')");
    Exec(
        "INSERT INTO item_user_play (item_guid, user_guid, watched) VALUES ('m1', 'u', 1), ('m2', 'u', 0), "
        "('m2', 'other', 1)");
  }

  // Set by a fixture before SetUp: placing is weighed by the times measured.
  bool placingByTimes_ = false;
  ListPagesOptions::Hooks hooks_;

  struct List {
    std::vector<ItemTag> tags;
    model::ItemListReq req;
    SqlLimitReq limit;
    bool whole = false;  // over the whole catalogue
  };

  // Reads each list's whole order and keeps it (a list's order is read whole
  // when it is asked again, so each is asked twice), then takes every read
  // slot until the answer is set: no order is read anew meanwhile.
  std::promise<void> KeepOrdersAsRead(const std::vector<List>& lists) {
    ListOrders& orders = library_->Get().Orders();
    for (const List& l : lists) {
      for (int ask = 0; ask < 2; ++ask) (void)GetItemguidPageByCon(kAll, l.tags, l.req, l.limit, l.whole);
      orders.WaitIdle();
    }
    EXPECT_EQ(orders.Stats().wholeReads, lists.size());
    return HoldReadSlots();
  }

  // Takes every read slot of the orders until the answer is set: no order is
  // read anew meanwhile.
  std::promise<void> HoldReadSlots() {
    ListOrders& orders = library_->Get().Orders();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < ListOrders::kReadsAtOnce; ++i) {
      orders.ReadLater("held " + std::to_string(i), [released]() -> std::optional<ListOrders::Read> {
        released.wait();
        return std::nullopt;
      });
    }
    return release;
  }

  // Each list's page and total against a fresh read after `write`; answers
  // how many lists were counted, how many of those from the changed items,
  // how many were answered from their orders brought up to date, how many
  // from kept orders at all, and how many items were placed into them.
  struct Answered {
    std::uint64_t counted = 0;
    std::uint64_t fromChanges = 0;
    std::uint64_t patched = 0;
    std::uint64_t slices = 0;
    std::uint64_t placed = 0;
  };
  Answered ExpectFreshAfter(const std::vector<List>& lists, const std::string& write) {
    ListOrders& orders = library_->Get().Orders();
    const ListOrders::Counts before = orders.Stats();
    for (std::size_t i = 0; i < lists.size(); ++i) {
      const List& l = lists[i];
      const ItemguidPage page = GetItemguidPageByCon(kAll, l.tags, l.req, l.limit, l.whole);
      EXPECT_EQ(page.Guids, GetItemguidListByCon(kAll, l.tags, l.req, l.limit, l.whole)) << write << ", list " << i;
      EXPECT_EQ(page.Total, CountItemguidByCon(kAll, l.tags, l.req, l.whole)) << write << ", list " << i;
    }
    const ListOrders::Counts after = orders.Stats();
    return {.counted = after.countTurns - before.countTurns,
            .fromChanges = after.countsFromChanges - before.countsFromChanges,
            .patched = after.patched - before.patched,
            .slices = after.slices - before.slices,
            .placed = after.placed - before.placed};
  }
};

ItemTag TagOf(const tagtype::TagType& type, std::string tag) {
  return ItemTag{.Tag = std::move(tag), .Type = type};
}

model::ItemListReq Movies() {
  model::ItemListReq r;
  r.Tags.Type = {itemtype::Movie};
  return r;
}

TEST_F(ItemListTest, FiltersAndCountsAgree) {
  struct Case {
    const char* what;
    Guids libraries;
    std::vector<ItemTag> tags;
    model::ItemListReq req;
    bool whole;
    Guids want;
  };
  model::ItemListReq parent;
  parent.ParentGuid = "tv1";
  model::ItemListReq grouped;
  grouped.ExcludeGroupedVideo = 1;
  model::ItemListReq startDir;
  startDir.StartDir = "/s";
  auto watched = [](std::string w) {
    model::ItemListReq r = Movies();
    r.UserGuid = "u";
    r.Tags.Watched = std::move(w);
    return r;
  };
  const std::vector<Case> cases = {
      {"whole catalogue: folders first, per-library visibility",
       kAll,
       {},
       {},
       true,
       {"f1", "d1", "d2", "ov1", "m2", "tv1", "m1"}},
      {"any tag turns folders-first off", kAll, {TagOf(tagtype::Genre, "28")}, {}, true, {"m2", "m1", "d1", "d2"}},
      {"one library's contents: every title, no folder-view folder",
       kAll,
       {},
       {},
       false,
       {"fv1", "ov1", "m2", "tv1", "s1", "m1", "v1", "d1", "d2"}},
      {"children of a parent", kAll, {}, parent, false, {"s1"}},
      {"types", kAll, {}, Movies(), false, {"m2", "m1"}},
      {"grouped videos left out", kAll, {}, grouped, false, {"ov1", "m2", "tv1", "s1", "m1", "d1", "d2"}},
      {"start folder: folders first, files directly in it, once", {"LM"}, {}, startDir, false, {"d2", "m1"}},
      {"start folder with a tag still puts folders first",
       {"LM"},
       {TagOf(tagtype::Genre, "28")},
       startDir,
       false,
       {"d2", "m1"}},
      {"unwatched includes items without a record", {"LM", "LX"}, {}, watched("0"), false, {"m2"}},
      {"watched", {"LM"}, {}, watched("1"), false, {"m1"}},
      {"any other watched text means watched", {"LM"}, {}, watched("yes"), false, {"m1"}},
      {"resolution Others takes interlaced ones", {"LM"}, {TagOf(tagtype::Resolution, "Others")}, {}, false, {"m1"}},
      {"resolution value", {"LM"}, {TagOf(tagtype::Resolution, "1080p")}, {}, false, {"m2"}},
      {"status 1: not identified", {"LM"}, {TagOf(tagtype::MatchType, "1")}, Movies(), false, {"m2"}},
      {"status 2: identified", {"LM"}, {TagOf(tagtype::MatchType, "2")}, Movies(), false, {"m1"}},
      {"status 3: by tag", {"LM"}, {TagOf(tagtype::MatchType, "3")}, Movies(), false, {"m2"}},
      {"other status: no condition", {"LM"}, {TagOf(tagtype::MatchType, "9")}, Movies(), false, {"m2", "m1"}},
      {"tags combine with AND",
       {"LM"},
       {TagOf(tagtype::Genre, "28"), TagOf(tagtype::Resolution, "1080i")},
       {},
       false,
       {"m1"}},
      {"no libraries", {}, {}, {}, true, {}},
      {"library without settings", {"LX"}, {}, {}, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetItemguidListByCon(c.libraries, c.tags, c.req, {}, c.whole), c.want) << c.what;
    EXPECT_EQ(CountItemguidByCon(c.libraries, c.tags, c.req, c.whole), static_cast<std::int64_t>(c.want.size()))
        << c.what;
    // Tags looked up through each item's own select the same items.
    db::Select byItem = makeSqlByConn(c.libraries, c.tags, c.req, c.whole, TagLookup::ByItem).select;
    byItem.Columns("DISTINCT item.guid");
    auto got = kit::Texts(byItem);
    ASSERT_TRUE(got.has_value()) << c.what;
    Guids want = c.want;
    std::sort(got->begin(), got->end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(*got, want) << c.what << ", tags looked up by item";
  }
}

TEST_F(ItemListTest, SortColumnsAndDirections) {
  struct Case {
    std::string column, direction;
    Guids want;
  };
  const std::vector<Case> cases = {
      {"sort_title", "asc", {"m2", "m1"}},   // letter case ignored: "a" before "B"
      {"sort_title", "", {"m1", "m2"}},      // no direction reads desc
      {"update_time", "ASC", {"m1", "m2"}},  // any letter case
      {"update_time", "DeSc", {"m2", "m1"}},
      {"tmdb_id", "desc", {"m1", "m2"}},
      {"update_time", "sideways", {"m2", "m1"}},  // unusable: default newest first
      {"title; DROP TABLE item", "asc", {"m2", "m1"}},
      {"item.update_time", "asc", {"m2", "m1"}},  // only plain names
      {"ia.ancestor_guid", "asc", {"m2", "m1"}},
      {"", "asc", {"m2", "m1"}},
  };
  for (const auto& c : cases) {
    SqlLimitReq limit{.SortColumn = c.column, .SortType = c.direction};
    EXPECT_EQ(GetItemguidListByCon({"LM"}, {}, Movies(), limit, false), c.want) << c.column << " " << c.direction;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM item"), 13);
}

TEST_F(ItemListTest, PagesNumberFromOne) {
  const Guids all = {"fv1", "ov1", "m2", "tv1", "s1", "m1", "v1", "d1", "d2"};
  struct Case {
    std::int64_t page, size;
    Guids want;
  };
  const std::vector<Case> cases = {
      {1, 4, {"fv1", "ov1", "m2", "tv1"}},
      {0, 4, {"fv1", "ov1", "m2", "tv1"}},
      {2, 4, {"s1", "m1", "v1", "d1"}},
      {3, 4, {"d2"}},
      {4, 4, {}},
      {1, 0, all},
      {5, -1, all},
      {INT64_MAX, 1000, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetItemguidListByCon(kAll, {}, {}, SqlLimitReq{.Page = c.page, .PageSize = c.size}, false), c.want)
        << c.page << "/" << c.size;
  }
  EXPECT_EQ(CountItemguidByCon(kAll, {}, {}, false), 9);
}

// A page from a kept order is the page a fresh read answers, whatever was
// written between two reads of the same list: read at once after the write
// (the order it had is stale, or kept when the write did not touch it) and
// again once the whole order has been read anew. The lists sort and filter by
// every key a write below moves.
TEST_F(ItemListTest, KeptOrdersAnswerAsFreshReadsDo) {
  // Distinct keys, so that every order is total.
  Exec(
      "UPDATE item SET create_time = 100 - update_time, release_date = printf('%04d', update_time * 7 % 97), "
      "vote_average = (update_time * 13 % 101) / 10.0");
  model::ItemListReq watched;
  watched.UserGuid = "u";
  watched.Tags.Watched = "1";
  model::ItemListReq unwatched = watched;
  unwatched.Tags.Watched = "0";
  model::ItemListReq inFolder;
  inFolder.StartDir = "/s";
  struct List {
    Guids libraries;
    std::vector<ItemTag> tags;
    model::ItemListReq req;
    SqlLimitReq limit;
    bool whole;
  };
  const std::vector<List> lists = {
      {kAll, {}, {}, {.Page = 2, .PageSize = 3}, false},
      {kAll, {}, {}, {.Page = 1, .PageSize = 0}, true},
      {{"LM"}, {}, Movies(), {.Page = 1, .PageSize = 1, .SortColumn = "sort_title", .SortType = "asc"}, false},
      {kAll, {TagOf(tagtype::Genre, "28")}, {}, {.Page = 1, .PageSize = 10}, false},
      {kAll, {}, watched, {.Page = 1, .PageSize = 10}, false},
      {kAll, {}, {}, {.Page = 9, .PageSize = 3}, false},
      {kAll, {}, {}, {.Page = 2, .PageSize = 2, .SortColumn = "sort_title", .SortType = "desc"}, false},
      {kAll, {}, {}, {.Page = 1, .PageSize = 3, .SortColumn = "create_time", .SortType = "desc"}, false},
      {kAll, {}, {}, {.Page = 2, .PageSize = 3, .SortColumn = "release_date", .SortType = "asc"}, false},
      {kAll, {}, {}, {.Page = 1, .PageSize = 4, .SortColumn = "vote_average", .SortType = "desc"}, true},
      {kAll, {}, unwatched, {.Page = 1, .PageSize = 3, .SortColumn = "sort_title", .SortType = "asc"}, false},
      {kAll, {TagOf(tagtype::Resolution, "1080p")}, {}, {.Page = 1, .PageSize = 2}, false},
      {{"LM"}, {}, inFolder, {.Page = 1, .PageSize = 2}, false},
      {kAll, {}, unwatched, {.Page = 1, .PageSize = 3, .SortColumn = "create_time", .SortType = "desc"}, false},
      {kAll, {}, unwatched, {.Page = 2, .PageSize = 2, .SortColumn = "vote_average", .SortType = "desc"}, true},
      {kAll,
       {TagOf(tagtype::Genre, "28")},
       unwatched,
       {.Page = 1, .PageSize = 2, .SortColumn = "release_date", .SortType = "asc"},
       false},
  };
  ListOrders& orders = library_->Get().Orders();
  auto checkAll = [&](const std::string& after) {
    for (const char* round : {"at once", "from the order read anew"}) {
      for (std::size_t i = 0; i < lists.size(); ++i) {
        const List& l = lists[i];
        const ItemguidPage page = GetItemguidPageByCon(l.libraries, l.tags, l.req, l.limit, l.whole);
        EXPECT_EQ(page.Guids, GetItemguidListByCon(l.libraries, l.tags, l.req, l.limit, l.whole))
            << after << ", " << round << ", list " << i;
        EXPECT_EQ(page.Total, CountItemguidByCon(l.libraries, l.tags, l.req, l.whole))
            << after << ", " << round << ", list " << i;
      }
      orders.WaitIdle();
    }
  };
  checkAll("first read");
  const db::Sql writes[] = {
      "UPDATE item_user_play SET ts = 50 WHERE item_guid = 'm2' AND user_guid = 'u'",
      "INSERT INTO item_user_favorite (user_guid, item_guid, item_type) VALUES ('u', 'm2', 'Movie')",
      "UPDATE item SET title = 'Renamed', sort_title = 'zz' WHERE guid = 'od'",
      "UPDATE item SET update_time = 100 WHERE guid = 'd2'",
      "UPDATE item SET sort_title = 'A0' WHERE guid = 'm1'",
      "UPDATE item SET create_time = 1000 WHERE guid = 'v1'",
      "UPDATE item SET release_date = '0000' WHERE guid = 'x1'",
      "UPDATE item SET vote_average = 99 WHERE guid = 'od'",
      "INSERT INTO item (guid, type, update_time) VALUES ('m3', 'Movie', 60)",
      "INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES ('m3', 'LM')",
      "UPDATE item_media SET dir = '/s' WHERE guid = 'c'",
      "INSERT INTO item_tag (item_guid, tag, type) VALUES ('m1', '1080p', 'Resolution')",
      "DELETE FROM item_tag WHERE item_guid = 'm2'",
      "UPDATE item_user_play SET watched = 1 WHERE item_guid = 'm2' AND user_guid = 'u'",
      "INSERT INTO item_user_play (item_guid, user_guid, watched) VALUES ('d1', 'u', 0)",
      "UPDATE item_user_play SET watched = 0 WHERE item_guid = 'm1' AND user_guid = 'u'",
      "UPDATE mediadb_config SET view_type = 0 WHERE item_guid = 'LO1'",
      "UPDATE item_tag SET item_guid = 'm2' WHERE item_guid = 'm1' AND type = 'Genre'",
      "UPDATE item_ancestor SET item_guid = 'x1' WHERE item_guid = 'v1'",
      "DELETE FROM item_tag",
      "DELETE FROM item_ancestor WHERE item_guid = 'm1'",
  };
  for (const db::Sql& w : writes) {
    Exec(w);
    checkAll(std::string(w.Text()));
  }
  ASSERT_TRUE(DeleteItemRows("m3").has_value());
  checkAll("a title deleted");
  Exec("DELETE FROM mediadb_config WHERE item_guid = 'LM'");
  checkAll("a library deleted");
  EXPECT_GT(orders.Stats().patched, 0u) << "orders were brought up to date";
}

// A list sorted by an order text whose titles all tie lists them in guid
// order, page by page, whether each page is read afresh or sliced from the
// order kept whole (another plan), and every title once.
TEST_F(ItemListTest, TiesOfAnOrderTextComeInGuidOrder) {
  SqlLimitReq tied{.Page = 1, .PageSize = 0, .OrderText = "item.adult ASC"};
  const Guids all = GetItemguidListByCon(kAll, {}, {}, tied, true);
  ASSERT_GT(all.size(), 4u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  ListOrders& orders = library_->Get().Orders();
  auto pageByPage = [&] {
    Guids paged;
    tied.PageSize = 3;
    for (tied.Page = 1; (tied.Page - 1) * tied.PageSize < static_cast<std::int64_t>(all.size()); ++tied.Page) {
      const ItemguidPage page = GetItemguidPageByCon(kAll, {}, {}, tied, true);
      EXPECT_EQ(page.Total, static_cast<std::int64_t>(all.size())) << "page " << tied.Page;
      paged.insert(paged.end(), page.Guids.begin(), page.Guids.end());
    }
    return paged;
  };
  std::promise<void> release = HoldReadSlots();
  const std::uint64_t slices = orders.Stats().slices;
  EXPECT_EQ(pageByPage(), all) << "read afresh";
  EXPECT_EQ(orders.Stats().slices, slices);
  release.set_value();
  orders.WaitIdle();
  ASSERT_EQ(orders.Stats().kept, 1u) << "read whole once the held reads ended";
  EXPECT_EQ(pageByPage(), all) << "from the kept order";
  EXPECT_GT(orders.Stats().slices, slices);
}

// After a commit, a list whose order was read before is counted from the
// items the commit changed, not over every member, while no order can be
// read anew; the counts are a fresh read's. A library's settings change what
// every member is: after them the lists are counted whole.
TEST_F(ItemListTest, CountsFollowTheItemsACommitChanged) {
  model::ItemListReq unwatched;
  unwatched.UserGuid = "u";
  unwatched.Tags.Watched = "0";
  const std::vector<List> lists = {
      {{}, {}, {.Page = 2, .PageSize = 2, .SortColumn = "sort_title", .SortType = "asc"}},
      {{}, unwatched, {.Page = 2, .PageSize = 1}},
      {{TagOf(tagtype::Genre, "28")}, {}, {.Page = 2, .PageSize = 1}},
  };
  std::promise<void> release = KeepOrdersAsRead(lists);
  const db::Sql writes[] = {
      "INSERT INTO item (guid, type, update_time) VALUES ('m3', 'Movie', 60)",
      "INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES ('m3', 'LM')",
      "UPDATE item_tag SET item_guid = 'm3' WHERE item_guid = 'm1' AND type = 'Genre'",
      "INSERT INTO item_user_play (item_guid, user_guid, watched) VALUES ('m3', 'u', 1)",
      "DELETE FROM item_ancestor WHERE item_guid = 'm2'",
      "UPDATE mediadb_config SET view_type = 0 WHERE item_guid = 'LO1'",
  };
  for (const db::Sql& w : writes) {
    Exec(w);
    const Answered a = ExpectFreshAfter(lists, std::string(w.Text()));
    // A list the commit's items only left, or did not join, keeps its order.
    EXPECT_GT(a.counted + a.patched, 0u) << w.Text();
    if (w.Text().find("mediadb_config") == std::string_view::npos) {
      EXPECT_EQ(a.fromChanges, a.counted) << w.Text();
    } else {
      EXPECT_EQ(a.fromChanges, 0u) << w.Text();
      EXPECT_EQ(a.patched, 0u) << w.Text();
    }
  }
  release.set_value();
  library_->Get().Orders().WaitIdle();
}

// A title's deletion (its rows and everything that hangs on them: files,
// streams, credits and the people only it credits, favourites, play records,
// tags, links) changes tables no list reads besides the ones it notes keys
// in: every list is counted from the items it changed, and answers as a
// fresh read does.
TEST_F(ItemListTest, ATitlesDeletionIsCountedFromTheItemsItChanged) {
  Exec("INSERT INTO media_stream (guid, media_guid, codec_type, duration) VALUES ('sv', 'c', 'video', 5)");
  Exec("INSERT INTO media_property (media_guid, category, content) VALUES ('c', 'x', 'y')");
  Exec("INSERT INTO person (guid, zelk_id, lan, name) VALUES ('pg', 'p1', 'en', 'Pat')");
  Exec("INSERT INTO item_person (item_guid, person_guid) VALUES ('m2', 'pg')");
  Exec(
      "INSERT INTO item_user_favorite (user_guid, item_guid, item_type) VALUES ('u', 'm2', 'Movie'), "
      "('u', 'p1', 'Person')");
  model::ItemListReq unwatched;
  unwatched.UserGuid = "u";
  unwatched.Tags.Watched = "0";
  model::ItemListReq inFolder;
  inFolder.StartDir = "/s/deeper";
  // Between them the lists read every table a title's rows are in.
  const std::vector<List> lists = {
      {{}, {}, {.Page = 2, .PageSize = 2, .SortColumn = "sort_title", .SortType = "asc"}},
      {{}, unwatched, {.Page = 2, .PageSize = 1}},
      {{TagOf(tagtype::Genre, "28")}, {}, {.Page = 2, .PageSize = 1}},
      {{}, inFolder, {.Page = 2, .PageSize = 1}},
  };
  std::promise<void> release = KeepOrdersAsRead(lists);
  struct Deletion {
    const char* what;
    std::function<bool()> run;
  };
  const Deletion deletions[] = {
      {"a title with everything on it", [] { return DeleteItemRows("m2").has_value(); }},
      {"a show without media files",
       [] {
         auto deleted = DeleteItemRowsWithoutMedia("tv1");
         return deleted.has_value() && deleted->has_value();
       }},
  };
  for (const Deletion& d : deletions) {
    ASSERT_TRUE(d.run()) << d.what;
    const Answered a = ExpectFreshAfter(lists, d.what);
    EXPECT_GT(a.counted + a.patched, 0u) << d.what;
    EXPECT_EQ(a.fromChanges, a.counted) << d.what;
  }
  release.set_value();
  library_->Get().Orders().WaitIdle();
}

// Titles that join a list (new ones, one unmarked, renamed, linked into a
// library, or whose sort key moved among ties) are placed into its kept order
// where a fresh read puts them: every list shape answers its page and total
// from its kept order brought up to date, with no whole read and no fresh
// page, and as a fresh read does; sort keys tie, are NULL, or differ only in
// letter case. Past the bound, the order is not brought up to date.
TEST_F(ItemListTest, TitlesThatJoinAListArePlacedInItsKeptOrder) {
  Exec(
      "UPDATE item SET create_time = update_time % 3, release_date = CASE WHEN update_time % 2 = 0 THEN '2001' END, "
      "vote_average = (update_time % 4) / 2.0");
  Exec("UPDATE item SET sort_title = 'b' WHERE guid = 'v1'");
  model::ItemListReq unwatched;
  unwatched.UserGuid = "u";
  unwatched.Tags.Watched = "0";
  const std::vector<List> lists = {
      {{}, {}, {.Page = 1, .PageSize = 4, .SortColumn = "sort_title", .SortType = "asc"}},
      {{}, {}, {.Page = 2, .PageSize = 3, .SortColumn = "sort_title", .SortType = "desc"}},
      {{}, {}, {.Page = 1, .PageSize = 5, .SortColumn = "create_time", .SortType = "desc"}},
      {{}, {}, {.Page = 2, .PageSize = 2, .SortColumn = "vote_average", .SortType = "desc"}},
      {{}, {}, {.Page = 1, .PageSize = 6, .SortColumn = "release_date", .SortType = "asc"}},
      {{TagOf(tagtype::Genre, "28")}, {}, {.Page = 1, .PageSize = 3}},
      {{}, {}, {.Page = 1, .PageSize = 0}, true},
      {{}, {}, {.Page = 2, .PageSize = 3, .SortColumn = "sort_title", .SortType = "asc"}, true},
      {{}, unwatched, {.Page = 1, .PageSize = 3, .SortColumn = "sort_title", .SortType = "asc"}},
      {{TagOf(tagtype::Genre, "28")}, unwatched, {.Page = 1, .PageSize = 0, .SortColumn = "release_date"}},
  };
  ListOrders& orders = library_->Get().Orders();
  std::promise<void> release = KeepOrdersAsRead(lists);
  const std::vector<std::vector<db::Sql>> writes = {
      {"INSERT INTO item (guid, type, sort_title, create_time, update_time, vote_average, release_date) VALUES "
       "('n1', 'Movie', 'B', 1, 5, 0.5, '2001'), ('n2', 'Movie', NULL, 0, 20, NULL, NULL), "
       "('n3', 'Directory', 'a', 2, 7, 1.0, '1999'), ('n0', 'Movie', 'ONE', 1, 10, 1.5, '2001')",
       "INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES ('n1', 'LM'), ('n2', 'LM'), ('n3', 'LM'), "
       "('n0', 'LO1')",
       "INSERT INTO item_tag (item_guid, tag, type) VALUES ('n1', '28', 'Genre'), ('n2', '28', 'Genre')"},
      {"UPDATE item_user_play SET watched = 0 WHERE item_guid = 'm1' AND user_guid = 'u'"},
      {"UPDATE item SET sort_title = 'a' WHERE guid = 'ov1'"},
      {"INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES ('x1', 'LM')"},
      {"UPDATE item SET create_time = 2, vote_average = 0.5, release_date = NULL WHERE guid = 'm2'"},
      {"INSERT INTO mediadb_config (item_guid, category, view_type) VALUES ('LX', 'Movie', 0)"},
  };
  std::uint64_t placed = 0;
  for (const auto& write : writes) {
    for (const db::Sql& statement : write) Exec(statement);
    const Answered answered = ExpectFreshAfter(lists, std::string(write.front().Text()));
    placed += answered.placed;
    // A library's settings are no item's: its lists are read again (last,
    // as no order can be read whole meanwhile).
    if (write.front().Text().find("mediadb_config") != std::string_view::npos) continue;
    EXPECT_EQ(answered.slices, lists.size()) << write.front().Text();
  }
  EXPECT_GT(placed, lists.size()) << "titles were placed";
  release.set_value();
  orders.WaitIdle();
  for (const List& l : lists) (void)GetItemguidPageByCon(kAll, l.tags, l.req, l.limit, l.whole);
  orders.WaitIdle();
  // More titles join than are placed: the orders are read again instead.
  release = HoldReadSlots();
  for (std::size_t i = 0; i <= ListOrders::kMostPlaced; ++i) {
    const std::string guid = "bulk" + std::to_string(i);
    AddItem(Item{.Guid = guid, .Type = itemtype::Movie, .SortTitle = guid, .UpdateTime = 100 + std::int64_t(i)}, "LM");
  }
  const Answered answered = ExpectFreshAfter(lists, "many new titles");
  EXPECT_EQ(answered.placed, 0u);
  EXPECT_LT(answered.slices, lists.size());
  release.set_value();
  orders.WaitIdle();
}

// A page and its total, as a fresh read or a request answers them.
struct State {
  Guids page;
  std::int64_t total;
  bool operator==(const State&) const = default;
  friend void PrintTo(const State& s, std::ostream* out) {
    *out << s.total << " [";
    for (const auto& g : s.page) *out << ' ' << g;
    *out << " ]";
  }
};

// A page and its total come from one state of the catalogue when a commit
// falls between a read's taking the list's version and its first step (the
// snapshot begins there): on the page's own read, which then sees the commit
// and must not take the count kept before it; and on a whole order's read
// beside the page, which sees the commit where the page does not and must not
// keep its count under the page's version, nor serve as the members the
// page's count is brought up to date from.
TEST_F(ItemListTest, APageAndItsTotalComeFromOneState) {
  ListOrders& orders = library_->Get().Orders();
  // In the catalogue, in no library yet: a link makes each a member, first by
  // title descending.
  AddItem(Item{.Guid = "n1", .Type = itemtype::Movie, .SortTitle = "zz1", .UpdateTime = 60});
  AddItem(Item{.Guid = "n2", .Type = itemtype::Movie, .SortTitle = "zz2", .UpdateTime = 61});
  const SqlLimitReq byTitle{.Page = 1, .PageSize = 3, .SortColumn = "sort_title", .SortType = "desc"};
  auto fresh = [&] {
    return State{GetItemguidListByCon(kAll, {}, {}, byTitle, false), CountItemguidByCon(kAll, {}, {}, false)};
  };
  auto served = [&] {
    const ItemguidPage page = GetItemguidPageByCon(kAll, {}, {}, byTitle, false);
    return State{page.Guids, page.Total};
  };
  auto link = [&](const char* guid) { Link(guid, "LM"); };

  // The list counted, and that count kept, under another sort.
  (void)GetItemguidPageByCon(kAll, {}, {}, {.Page = 2, .PageSize = 3}, false);
  orders.WaitIdle();
  {
    // No order read meanwhile: the page is read afresh, the commit in it.
    std::promise<void> release = HoldReadSlots();
    const State before = fresh();
    hooks_ = {.pageNumberTaken = [&] { link("n1"); }, .pageReadChecked = {}, .orderNumberTaken = {}};
    const State got = served();
    hooks_ = {};
    const State after = fresh();
    ASSERT_NE(before.page, after.page);
    EXPECT_EQ(got, after) << "the page's read sees the commit; its total must too";
    release.set_value();
    orders.WaitIdle();
  }
  {
    // A commit to the list's tables, so that no count is kept at its version.
    Exec("UPDATE item SET update_time = 62 WHERE guid = 'n2'");
    const State before = fresh();
    std::promise<void> mayRead;
    std::shared_future<void> readMay = mayRead.get_future().share();
    const std::uint64_t reads = orders.Stats().wholeReads;
    hooks_ = {.pageNumberTaken = {},
              .pageReadChecked =
                  [&] {
                    link("n2");
                    mayRead.set_value();
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (orders.Stats().wholeReads == reads && std::chrono::steady_clock::now() < until) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                  },
              .orderNumberTaken = [readMay] { readMay.wait(); }};
    const State got = served();
    orders.WaitIdle();
    hooks_ = {};
    ASSERT_GT(orders.Stats().wholeReads, reads) << "the order was read while the page waited";
    ASSERT_NE(before, fresh());
    EXPECT_EQ(got, before) << "the page's read began before the commit; its total must not count it";
  }
  {
    // The same list under another sort is read whole after the commit, while
    // the page, whose read began before it, has yet to count.
    AddItem(Item{.Guid = "n3", .Type = itemtype::Movie, .SortTitle = "zz3", .UpdateTime = 1});
    const SqlLimitReq oldest{.Page = 1, .PageSize = 3, .SortColumn = "update_time", .SortType = "asc"};
    const SqlLimitReq newest{.Page = 2, .PageSize = 3, .SortColumn = "create_time", .SortType = "desc"};
    auto state = [&](const ItemguidPage& page) { return State{page.Guids, page.Total}; };
    const State before = state(ItemguidPage{GetItemguidListByCon(kAll, {}, {}, oldest, false), fresh().total});
    const std::uint64_t reads = orders.Stats().wholeReads;
    bool inHook = false;
    hooks_ = {.pageNumberTaken = {},
              .pageReadChecked =
                  [&] {
                    if (std::exchange(inHook, true)) return;
                    link("n3");
                    for (int ask = 0; ask < 2; ++ask) (void)GetItemguidPageByCon(kAll, {}, {}, newest, false);
                    orders.WaitIdle();
                  },
              .orderNumberTaken = {}};
    const State got = state(GetItemguidPageByCon(kAll, {}, {}, oldest, false));
    hooks_ = {};
    ASSERT_GT(orders.Stats().wholeReads, reads) << "the other sort's order was read while the page waited";
    ASSERT_NE(before.page, GetItemguidListByCon(kAll, {}, {}, oldest, false));
    EXPECT_EQ(got, before) << "an order read after the page's read began holds the commit; the page's total must not";
  }
  EXPECT_EQ(served(), fresh());
}

// A player's progress report commits to the play records alone: it keeps the
// orders of lists that neither filter nor sort by them, and the lists that
// filter by them answer as a fresh read does at once, from their orders less
// the titles that left them.
TEST_F(ItemListTest, AProgressReportKeepsTheOrdersItCannotChange) {
  ListOrders& orders = library_->Get().Orders();
  model::ItemListReq unwatched;
  unwatched.UserGuid = "u";
  unwatched.Tags.Watched = "0";
  const SqlLimitReq byTitle{.Page = 1, .PageSize = 2, .SortColumn = "sort_title", .SortType = "asc"};
  const SqlLimitReq newest{.Page = 2, .PageSize = 2};
  // Each order read (in turn: few are read at once) and kept: asked twice,
  // as a list's order is read whole when it is asked again.
  for (const auto* limit : {&byTitle, &newest}) {
    for (int ask = 0; ask < 2; ++ask) (void)GetItemguidPageByCon(kAll, {}, {}, *limit, false);
    orders.WaitIdle();
  }
  for (int ask = 0; ask < 2; ++ask) (void)GetItemguidPageByCon(kAll, {}, unwatched, byTitle, false);
  orders.WaitIdle();
  const ListOrders::Counts read = orders.Stats();
  ASSERT_EQ(read.wholeReads, 3u);

  auto record = GetStoredUserPlay("u", "m2");
  ASSERT_TRUE(record.has_value());
  record->Ts = 42;
  record->Watched = 1;
  ASSERT_TRUE(UpdateItemUserPlay(*record).has_value());

  for (const auto* limit : {&byTitle, &newest}) {
    const ItemguidPage page = GetItemguidPageByCon(kAll, {}, {}, *limit, false);
    EXPECT_EQ(page.Guids, GetItemguidListByCon(kAll, {}, {}, *limit, false));
  }
  EXPECT_EQ(orders.Stats().slices, read.slices + 2) << "both title orders kept";
  const ItemguidPage page = GetItemguidPageByCon(kAll, {}, unwatched, byTitle, false);
  EXPECT_EQ(orders.Stats().patched, read.patched + 1) << "the unwatched list's order, less the title marked";
  EXPECT_EQ(page.Guids, GetItemguidListByCon(kAll, {}, unwatched, byTitle, false));
  EXPECT_EQ(page.Total, CountItemguidByCon(kAll, {}, unwatched, false));
  orders.WaitIdle();
  EXPECT_LE(orders.Stats().wholeReads, read.wholeReads + 1) << "the title orders are not read anew";
}

// An unwatched list's kept order follows its user's progress without a whole
// read: a report that leaves a title unwatched keeps the order, a title
// marked watched leaves it; a title marked unwatched again joins it at a
// place the order cannot tell, so that list is read afresh.
TEST_F(ItemListTest, AnUnwatchedListsOrderFollowsPlayersWithoutAWholeRead) {
  ListOrders& orders = library_->Get().Orders();
  model::ItemListReq unwatched;
  unwatched.UserGuid = "u";
  unwatched.Tags.Watched = "0";
  const std::vector<List> lists = {
      {{}, unwatched, {.Page = 1, .PageSize = 2, .SortColumn = "sort_title", .SortType = "asc"}},
      {{}, unwatched, {.Page = 2, .PageSize = 3, .SortColumn = "create_time", .SortType = "desc"}},
      {{TagOf(tagtype::Genre, "28")}, unwatched, {.Page = 2, .PageSize = 1}},
  };
  for (const List& l : lists) {
    for (int ask = 0; ask < 2; ++ask) (void)GetItemguidPageByCon(kAll, l.tags, l.req, l.limit, false);
    orders.WaitIdle();
  }
  ASSERT_EQ(orders.Stats().wholeReads, lists.size());
  struct Step {
    const char* what;
    const char* item;
    std::int8_t watched;
    bool patched;
  };
  const Step steps[] = {
      {"a position reported", "m2", 0, true},
      {"a title marked watched", "m2", 1, true},
      {"a title without a record marked watched", "d1", 1, true},
      {"a title marked unwatched", "m1", 0, true},
  };
  for (const Step& step : steps) {
    if (auto record = GetStoredUserPlay("u", step.item)) {
      record->Ts += 30;
      record->Watched = step.watched;
      ASSERT_TRUE(UpdateItemUserPlay(*record).has_value()) << step.what;
    } else {
      ASSERT_TRUE(
          CreateItemUserPlay(ItemUserPlay{.ItemGuid = step.item, .UserGuid = "u", .Ts = 30, .Watched = step.watched})
              .has_value())
          << step.what;
    }
    const ListOrders::Counts before = orders.Stats();
    const auto answered = ExpectFreshAfter(lists, step.what);
    const ListOrders::Counts after = orders.Stats();
    EXPECT_EQ(answered.patched, step.patched ? lists.size() : 0u) << step.what;
    orders.WaitIdle();
    if (step.patched) {
      EXPECT_EQ(orders.Stats().wholeReads, before.wholeReads) << step.what;
    }
    EXPECT_EQ(after.slices - before.slices, answered.patched) << step.what;
  }
}

// A page of a list that titles joined is read afresh, and placing them
// into the list's kept order is left to the worker pool, when placing would
// take longer than the page (as the last placing an item and the last fresh
// page were measured); otherwise, and before any placing was measured, the
// request places them itself. What the worker pool brought up to date serves
// the next page, and no order is read whole.
class ItemListPlacingTest : public ItemListTest {
 protected:
  ItemListPlacingTest() { placingByTimes_ = true; }
};

TEST_F(ItemListPlacingTest, PlacingDearerThanAFreshPageIsLeftToTheWorkerPool) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::chrono::nanoseconds placingEach;  // zero: none measured
    std::chrono::nanoseconds page;
    bool later;
  };
  const Case cases[] = {
      {"no placing measured yet", 0ns, 1ms, false},
      {"placing dearer than the page", 10ms, 1ms, true},
      {"placing cheaper than the page", 1us, 1s, false},
  };
  std::vector<List> lists;
  for (const char* column : {"sort_title", "create_time", "update_time"}) {
    lists.push_back({{}, {}, {.Page = 1, .PageSize = 2, .SortColumn = column, .SortType = "asc"}});
  }
  ListOrders& orders = library_->Get().Orders();
  ListPolicy& policy = library_->Get().Pages().Policy();  // placing weighed by the times noted below
  std::promise<void> release = KeepOrdersAsRead(lists);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const List& l = lists[i];
    const std::string key = ItemguidOrderKey(kAll, l.tags, l.req, l.limit, l.whole);
    if (c.placingEach > 0ns) policy.NotePlacing(key, c.placingEach, 1);
    policy.NotePageRead(key, {.took = c.page, .deep = false, .rows = 2});
    // Joins every list: placed with as many as joined each since its read.
    AddItem(Item{.Guid = "n" + std::to_string(i),
                 .Type = itemtype::Movie,
                 .SortTitle = "a",
                 .UpdateTime = 100 + static_cast<std::int64_t>(i)},
            "LM");
    const ListOrders::Counts before = orders.Stats();
    const auto answered = ExpectFreshAfter({l}, c.what);
    EXPECT_EQ(orders.Stats().placedLater - before.placedLater, c.later ? 1u : 0u) << c.what;
    EXPECT_EQ(answered.patched, c.later ? 0u : 1u) << c.what;
    EXPECT_EQ(answered.placed, c.later ? 0u : i + 1) << c.what;
  }
  // The placing waited for a read slot; the held slots let go, it runs.
  const ListOrders::Counts held = orders.Stats();
  release.set_value();
  orders.WaitIdle();
  const ListOrders::Counts ran = orders.Stats();
  EXPECT_EQ(ran.patched - held.patched, 1u);
  EXPECT_EQ(ran.placed - held.placed, std::size(cases)) << "every title that joined since its read";
  EXPECT_EQ(ran.slices, held.slices) << "no page answered meanwhile";
  EXPECT_EQ(ran.wholeReads, lists.size()) << "no order read whole";
  const auto answered = ExpectFreshAfter({lists[1]}, "after the worker pool placed");
  EXPECT_EQ(answered.slices, 1u);
  EXPECT_EQ(answered.patched, 0u);
}

// A library keeps its own orders: a second library bound over the first,
// with as many commits to the list's tables but other rows, answers its own
// list, and the first answers its own again once the second is gone.
TEST_F(ItemListTest, KeptOrdersBelongToTheirLibrary) {
  const SqlLimitReq page{.Page = 1, .PageSize = 10};
  auto changes = [] {
    return LibraryDB().LastChangeOf(
        {"item", "item_ancestor", "mediadb_config", "item_tag", "item_user_play", "item_media"});
  };
  const Guids mine = GetItemguidPageByCon({"LM"}, {}, {}, page, false).Guids;
  ASSERT_FALSE(mine.empty());
  const std::uint64_t myChanges = changes();
  {
    auto other = OpenLibrary({.file = (root_ / "other" / "library.db").string()});
    ASSERT_TRUE(other.has_value()) << other.error().Text();
    Exec("INSERT INTO mediadb_config (item_guid, category, view_type) VALUES ('LM', 'Movie', 0)");
    AddItem(Item{.Guid = "o1", .Type = itemtype::Movie, .UpdateTime = 1}, "LM");
    while (changes() < myChanges) Exec("UPDATE item SET update_time = update_time + 1 WHERE guid = 'o1'");
    ASSERT_EQ(changes(), myChanges);
    EXPECT_EQ(GetItemguidPageByCon({"LM"}, {}, {}, page, false).Guids, Guids{"o1"});
  }
  EXPECT_EQ(GetItemguidPageByCon({"LM"}, {}, {}, page, false).Guids, mine);
}

TEST_F(ItemListTest, SimpleFilterReadsEveryRowOncePageByPage) {
  struct Case {
    const char* what;
    ItemFilterReq req;
    Guids want;
  };
  const std::vector<Case> cases = {
      {"libraries and types", {.Types = {itemtype::Movie}, .AncestorGuids = {"LM", "LX"}}, {"m1", "m2", "x1"}},
      {"imdb id", {.ImdbId = "tt2"}, {"m2"}},
      {"tmdb id", {.TmdbId = 7}, {"m1"}},
      {"zelk id", {.ZelkId = "z3"}, {"tv1"}},
      {"all", {}, {"m1", "m2", "d1", "tv1", "s1", "v1", "d2", "ov1", "od", "f1", "f2", "fv1", "x1"}},
  };
  for (const auto& c : cases) {
    Guids got;
    const std::int64_t total = CountItemByReq(c.req);
    for (std::int64_t page = 1; 2 * (page - 1) < total; ++page) {
      SqlLimitReq limit{.Page = page, .PageSize = 2};
      for (const auto& item : GetItemByReq(c.req, &limit)) got.push_back(item.Guid);
    }
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(total, static_cast<std::int64_t>(c.want.size())) << c.what;
  }

  auto narrow = GetItemByReq({.Columns = "guid, title", .TmdbId = 7});
  ASSERT_EQ(narrow.size(), 1u);
  EXPECT_EQ(narrow.front().Title, "one");
  EXPECT_TRUE(narrow.front().ZelkId.empty());
  EXPECT_TRUE(GetItemByReq({.Columns = "guid, title FROM item; --"}).empty()) << "only item columns";
  EXPECT_EQ(CountItemByReq({.Columns = "nope"}), 0);
}

TEST_F(ItemListTest, FailuresAnswerEmpty) {
  Exec("DROP TABLE mediadb_config");
  EXPECT_TRUE(GetItemguidListByCon(kAll, {}, {}, {}, true).empty());
  EXPECT_EQ(CountItemguidByCon(kAll, {}, {}, true), 0);
  Exec("DROP TABLE item_ancestor");
  EXPECT_TRUE(GetItemByReq({.AncestorGuids = {"LM"}}).empty());
  EXPECT_EQ(CountItemByReq({.AncestorGuids = {"LM"}}), 0);
}

// One caller counts a list at a time: another asking for the same count at
// the same changes waits for it and takes it; a turn given up without a count
// lets the next caller count; other changes never wait.
TEST(ListOrdersConcurrencyTest, OneCallerCountsAListTheOthersTakeItsCount) {
  using namespace std::chrono_literals;
  ListOrders orders;
  auto first = orders.CountOf("list", 7);
  ASSERT_TRUE(std::holds_alternative<ListOrders::CountTurn>(first));
  auto waiter = std::async(std::launch::async, [&] { return orders.CountOf("list", 7); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "waits for the count under way";
  EXPECT_TRUE(std::holds_alternative<ListOrders::CountTurn>(orders.CountOf("list", 8))) << "other changes";
  std::get<ListOrders::CountTurn>(first).Keep(42);
  auto taken = waiter.get();
  ASSERT_TRUE(std::holds_alternative<std::int64_t>(taken));
  EXPECT_EQ(std::get<std::int64_t>(taken), 42);

  std::future<std::variant<std::int64_t, ListOrders::CountTurn>> next;
  {
    auto given = orders.CountOf("other", 1);
    ASSERT_TRUE(std::holds_alternative<ListOrders::CountTurn>(given));
    next = std::async(std::launch::async, [&] { return orders.CountOf("other", 1); });
    EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  }
  EXPECT_TRUE(std::holds_alternative<ListOrders::CountTurn>(next.get())) << "the failed count's waiter counts";
  EXPECT_EQ(orders.Stats().countTurns, 4u);
}

// A page far into a list waits for the read of its whole order under way, at
// most for the time given, and takes that order only when it was read at the
// changes the page asked at.
TEST(ListOrdersConcurrencyTest, ADeepPageWaitsForTheOrderBeingRead) {
  using namespace std::chrono_literals;
  ListOrders orders;
  EXPECT_EQ(orders.AwaitRead("list", 1, 10s), nullptr) << "no read under way: nothing to wait for";
  struct Case {
    const char* what;
    std::uint64_t readAt;
    std::chrono::milliseconds wait;
    bool taken;
  } cases[] = {
      {"read at the same changes", 1, 10s, true},
      {"read at other changes", 2, 10s, false},
      {"read for longer than the page waits", 1, 50ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = std::string("list ") + c.what;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    orders.ReadLater(key, [&, released]() -> std::optional<ListOrders::Read> {
      released.wait();
      return ListOrders::Read{.changes = c.readAt, .mark = 0, .countKey = "count", .guids = {"a", "b"}};
    });
    auto page = std::async(std::launch::async, [&] { return orders.AwaitRead(key, 1, c.wait); });
    if (c.wait >= 1s) {
      EXPECT_EQ(page.wait_for(50ms), std::future_status::timeout) << "waits for the read";
    } else {
      EXPECT_EQ(page.wait_for(5s), std::future_status::ready) << "gives up after its wait";
    }
    release.set_value();
    orders.WaitIdle();
    const ListOrders::Order order = page.get();
    if (c.taken) {
      ASSERT_NE(order, nullptr);
      EXPECT_EQ(order->Guids(), (std::vector<std::string>{"a", "b"}));
    } else {
      EXPECT_EQ(order, nullptr);
    }
  }
  EXPECT_EQ(orders.Stats().awaited, 1u);
}

// A steady clock that moves only when told, for the reads' lengths and
// spacing. Thread-safe.
class ReadClock {
 public:
  OrderReads::TimeSource Source() {
    return [this] { return OrderReads::Clock::time_point(OrderReads::Clock::duration(ticks_.load())); };
  }
  void Advance(OrderReads::Clock::duration d) { ticks_ += d.count(); }

 private:
  std::atomic<OrderReads::Clock::rep> ticks_{OrderReads::Clock::duration(std::chrono::hours(1)).count()};
};

// A deep page does not wait for a whole read of its order when the last one
// took longer than the last fresh read of a page of it.
TEST(ListOrdersConcurrencyTest, ADeepPageSkipsTheWaitForAWholeReadDearerThanItself) {
  using namespace std::chrono_literals;
  ReadClock clock;
  ListOrders orders(clock.Source());
  auto readLater = [&](std::shared_future<void> released, std::chrono::milliseconds takes) {
    orders.ReadLater("list", [&clock, released, takes]() -> std::optional<ListOrders::Read> {
      released.wait();
      clock.Advance(takes);
      return ListOrders::Read{.changes = 1, .mark = 0, .countKey = "count", .guids = {"a"}};
    });
  };
  std::promise<void> first;
  readLater(first.get_future().share(), 40ms);
  first.set_value();
  orders.WaitIdle();
  orders.NotePageRead("list", {.took = 2ms, .deep = true, .rows = 0});
  // Past the spacing after the first read.
  clock.Advance(ListOrders::kReadSpacing * 40ms + 1ms);
  std::promise<void> second;
  readLater(second.get_future().share(), 0ms);
  // The read is held until the page has its answer: had the page waited for
  // it, it would have waited out its whole wait and be counted as waiting.
  EXPECT_EQ(orders.AwaitRead("list", 2, 10s), nullptr);
  second.set_value();
  orders.WaitIdle();
  EXPECT_EQ(orders.Stats().waitsSkipped, 1u);
  EXPECT_EQ(orders.Stats().awaited, 0u);
  EXPECT_EQ(orders.Stats().wholeReads, 2u) << "the second read ran";
}

// Many lists asked at once (a warm-up over many orders) each have their
// order read and kept in turn, none asked again, while requests never wait
// for a turn: every ask returns while the reads are held, at most
// kReadsAtOnce of them under way.
TEST(ListOrdersConcurrencyTest, OrdersAskedAtOnceAreAllKeptInTurn) {
  ListOrders orders;
  constexpr std::size_t kLists = 8;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0}, mostRunning{0}, ended{0};
  for (std::size_t i = 0; i < kLists; ++i) {
    orders.ReadLater("list " + std::to_string(i), [&, i, released]() -> std::optional<ListOrders::Read> {
      const int now = ++running;
      for (int most = mostRunning.load(); now > most && !mostRunning.compare_exchange_weak(most, now);) {
      }
      released.wait();
      --running;
      ++ended;
      return ListOrders::Read{.changes = 1, .mark = 0, .countKey = "c", .guids = {std::to_string(i)}};
    });
  }
  EXPECT_EQ(ended.load(), 0) << "every ask returned while the reads were held";
  release.set_value();
  orders.WaitIdle();
  EXPECT_EQ(ended.load(), static_cast<int>(kLists));
  EXPECT_LE(mostRunning.load(), ListOrders::kReadsAtOnce);
  EXPECT_EQ(orders.Stats().kept, kLists);
  EXPECT_EQ(orders.Stats().wholeReads, kLists);
  for (std::size_t i = 0; i < kLists; ++i) EXPECT_NE(orders.Find("list " + std::to_string(i), 1), nullptr) << i;
}

// An order brought up to date from a commit's items is kept over a whole
// read that began before it; an order read while a commit was under way is
// still a base to bring up to date.
TEST(ListOrdersTest, AnOrderBroughtUpToDateStaysOverAnOlderWholeRead) {
  // Reads that take no time by this clock are spaced by none.
  ReadClock clock;
  ListOrders orders(clock.Source());
  auto read = [&](std::uint64_t changes, Guids guids) {
    orders.ReadLater("list", [=] {
      return std::optional(ListOrders::Read{.changes = changes, .mark = 0, .countKey = "c", .guids = guids});
    });
    orders.WaitIdle();
  };
  read(ListOrders::kNotCurrent, {"a", "b", "c"});
  const auto stale = orders.StaleOf("list");
  ASSERT_TRUE(stale.has_value());
  orders.KeepPatched("list", stale->guids, stale->guids->Without({"b", "x"}), 5, 4, 0, ListOrders::PatchedFor::kPage);
  ASSERT_NE(orders.Find("list", 5), nullptr);
  EXPECT_EQ(orders.Find("list", 5)->Guids(), (Guids{"a", "c"}));
  read(3, {"a", "b", "c"});
  EXPECT_NE(orders.Find("list", 5), nullptr) << "an older whole read does not replace it";
  read(6, {"c", "a"});
  ASSERT_NE(orders.Find("list", 6), nullptr);
  EXPECT_EQ(orders.Find("list", 6)->Guids(), (Guids{"c", "a"}));
  orders.KeepPatched("list", stale->guids, stale->guids, 7, 6, 0, ListOrders::PatchedFor::kPage);
  EXPECT_NE(orders.Find("list", 6), nullptr) << "brought up to date from an order no longer kept: not kept";
  EXPECT_EQ(orders.Stats().patched, 2u);
}

// Reads `guids` whole as `key`'s order, current at changes 1, and keeps it.
void ReadWhole(ListOrders& orders, const std::string& key, std::vector<std::string> guids) {
  orders.ReadLater(key, [guids = std::move(guids)] {
    return std::optional(ListOrders::Read{.changes = 1, .mark = 0, .countKey = "c", .guids = guids});
  });
  orders.WaitIdle();
}

// The kept orders hold ids of their guids, shared between orders: each page
// reads back its own guids; past the bound the least recently used order
// goes; a table of ids mostly held by no kept order is replaced, and the
// orders on the old one go with it.
TEST(ListOrdersTest, KeptOrdersHoldIdsWithinTheirBound) {
  ListOrders orders;
  auto guidsOf = [&](const std::string& key) {
    const ListOrders::Order order = orders.Find(key, 1);
    return order ? order->Guids() : std::vector<std::string>{"<none>"};
  };
  for (std::size_t i = 0; i < ListOrders::kMostKept; ++i) {
    ReadWhole(orders, "order " + std::to_string(i), {"shared", "g" + std::to_string(i), "g" + std::to_string(i + 1)});
  }
  EXPECT_EQ(guidsOf("order 0"), (std::vector<std::string>{"shared", "g0", "g1"})) << "and now used last";
  EXPECT_EQ(guidsOf("order 7"), (std::vector<std::string>{"shared", "g7", "g8"}));
  const ListOrders::Order seven = orders.Find("order 7", 1);
  EXPECT_EQ(seven->Guids(1, 99), (std::vector<std::string>{"g7", "g8"}));
  EXPECT_EQ(seven->CountOf({"g8", "g9", "shared", "nobody"}), 2);
  ReadWhole(orders, "one more", {"g1", "new"});
  EXPECT_EQ(orders.Stats().kept, ListOrders::kMostKept);
  EXPECT_EQ(orders.Stats().evicted, 1u);
  EXPECT_EQ(guidsOf("order 1"), std::vector<std::string>{"<none>"}) << "the least recently used went";
  EXPECT_EQ(guidsOf("order 0"), (std::vector<std::string>{"shared", "g0", "g1"}));
  EXPECT_EQ(guidsOf("one more"), (std::vector<std::string>{"g1", "new"}));
  EXPECT_LE(orders.Stats().keptBytes, ListOrders::kKeptBytes);

  // Many guids, then pushed out of the kept orders by as many small orders as
  // are kept: their ids, which no order holds any more, go with the table
  // the next order read replaces.
  std::vector<std::string> many;
  for (int i = 0; i < 20000; ++i) many.push_back("m" + std::to_string(i));
  ReadWhole(orders, "many", many);
  EXPECT_EQ(guidsOf("many").size(), many.size());
  const std::size_t withMany = orders.Stats().keptBytes;
  for (std::size_t i = 0; i < ListOrders::kMostKept; ++i) {
    ReadWhole(orders, "pushing " + std::to_string(i), {"p" + std::to_string(i)});
  }
  EXPECT_EQ(guidsOf("many"), std::vector<std::string>{"<none>"}) << "pushed out";
  EXPECT_EQ(orders.Stats().kept, ListOrders::kMostKept) << "the table was still in use when the last was read";
  ReadWhole(orders, "small", {"x", "m5"});
  EXPECT_EQ(guidsOf("small"), (std::vector<std::string>{"x", "m5"}));
  EXPECT_EQ(guidsOf("pushing 0"), std::vector<std::string>{"<none>"}) << "on the old table";
  EXPECT_EQ(orders.Stats().kept, 1u);
  EXPECT_LT(orders.Stats().keptBytes, withMany / 4) << "the ids no order holds went";
  EXPECT_EQ(seven->Guids(), (std::vector<std::string>{"shared", "g7", "g8"})) << "a page being served keeps its table";
  ReadWhole(orders, "many again", many);
  EXPECT_EQ(guidsOf("many again").size(), many.size());
  EXPECT_EQ(guidsOf("small"), (std::vector<std::string>{"x", "m5"}));
}

// Lists of different sizes share the table of ids: reading a small list
// whole, many times smaller than the table, keeps the large list's order (and
// every other kept), whether the small list's guids are among the large
// one's or not.
TEST(ListOrdersTest, ASmallListReadWholeKeepsALargeOne) {
  ListOrders orders;
  std::vector<std::string> library, genre, elsewhere;
  for (int i = 0; i < 20000; ++i) library.push_back("t" + std::to_string(i));
  for (int i = 0; i < 20000; i += 25) genre.push_back("t" + std::to_string(i));
  for (int i = 0; i < 40; ++i) elsewhere.push_back("o" + std::to_string(i));
  ReadWhole(orders, "library by title", library);
  ReadWhole(orders, "library by date", std::vector<std::string>(library.rbegin(), library.rend()));
  const std::uint64_t evicted = orders.Stats().evicted;
  for (const auto& [key, guids] : {std::pair{"a genre", genre}, {"another library", elsewhere}, {"a genre", genre}}) {
    SCOPED_TRACE(key);
    ReadWhole(orders, key, guids);
    ASSERT_NE(orders.Find("library by title", 1), nullptr);
    EXPECT_EQ(orders.Find("library by title", 1)->Guids(), library);
    ASSERT_NE(orders.Find("library by date", 1), nullptr);
    EXPECT_EQ(orders.Find("library by date", 1)->Guids(0, 2), (std::vector<std::string>{"t19999", "t19998"}));
    ASSERT_NE(orders.Find(key, 1), nullptr);
    EXPECT_EQ(orders.Find(key, 1)->Guids(), guids);
  }
  EXPECT_EQ(orders.Stats().evicted, evicted);
  EXPECT_EQ(orders.Stats().kept, 4u);
}

class ItemListConcurrencyTest : public ItemListTest {};

// Pages of one list under eight sorts, asked at once after each write, take
// their total from one count between them (or from an order read meanwhile),
// and every page and total is what a fresh read answers.
TEST_F(ItemListConcurrencyTest, PagesOfOneListAskedAtOnceCountItOnce) {
  ListOrders& orders = library_->Get().Orders();
  std::vector<SqlLimitReq> sorts;
  for (const char* column : {"sort_title", "create_time", "update_time", "release_date"}) {
    for (const char* direction : {"asc", "desc"}) {
      sorts.push_back({.Page = 2, .PageSize = 2, .SortColumn = column, .SortType = direction});
    }
  }
  for (int round = 0; round < 5; ++round) {
    Exec("UPDATE item SET create_time = create_time + 1 WHERE guid = 'd2'");
    const std::uint64_t before = orders.Stats().countTurns;
    std::latch start(static_cast<std::ptrdiff_t>(sorts.size()));
    std::vector<ItemguidPage> pages(sorts.size());
    {
      std::vector<std::jthread> readers;
      for (std::size_t i = 0; i < sorts.size(); ++i) {
        readers.emplace_back([&, i] {
          start.arrive_and_wait();
          pages[i] = GetItemguidPageByCon(kAll, {}, {}, sorts[i], false);
        });
      }
    }
    EXPECT_LE(orders.Stats().countTurns, before + 1) << "round " << round;
    const std::int64_t total = CountItemguidByCon(kAll, {}, {}, false);
    for (std::size_t i = 0; i < sorts.size(); ++i) {
      EXPECT_EQ(pages[i].Total, total) << "round " << round << ", sort " << i;
      EXPECT_EQ(pages[i].Guids, GetItemguidListByCon(kAll, {}, {}, sorts[i], false))
          << "round " << round << ", sort " << i;
    }
    orders.WaitIdle();
  }
}

// Totals stay true while titles are added: each page's total lies between
// the counts taken before and after it was asked, whichever way it was
// reached (a kept count, one brought up to date from the commits since an
// order's read, or a full count), while orders are read anew meanwhile.
TEST_F(ItemListConcurrencyTest, TotalsFollowTitlesAddedWhileListsAreRead) {
  ListOrders& orders = library_->Get().Orders();
  const SqlLimitReq byTitle{.Page = 2, .PageSize = 2, .SortColumn = "sort_title", .SortType = "asc"};
  const SqlLimitReq newest{.Page = 1, .PageSize = 3};
  for (const auto* limit : {&byTitle, &newest}) {
    (void)GetItemguidPageByCon(kAll, {}, {}, *limit, false);
    orders.WaitIdle();
  }
  constexpr int kTitles = 60;
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    for (int i = 0; i < kTitles; ++i) {
      const std::string guid = "n" + std::to_string(i);
      // The item and its link in two commits: the title joins the list at the second.
      AddItem(Item{.Guid = guid, .Type = itemtype::Movie, .SortTitle = guid, .UpdateTime = 100 + i}, "LM");
    }
    done = true;
  });
  std::vector<std::jthread> readers;
  for (const auto* limit : {&byTitle, &newest, &byTitle}) {
    readers.emplace_back([&, limit] {
      while (!done) {
        const std::int64_t before = CountItemguidByCon(kAll, {}, {}, false);
        const ItemguidPage page = GetItemguidPageByCon(kAll, {}, {}, *limit, false);
        const std::int64_t after = CountItemguidByCon(kAll, {}, {}, false);
        EXPECT_GE(page.Total, before);
        EXPECT_LE(page.Total, after);
      }
    });
  }
  readers.clear();
  writer.join();
  orders.WaitIdle();
  EXPECT_EQ(GetItemguidPageByCon(kAll, {}, {}, byTitle, false).Total, CountItemguidByCon(kAll, {}, {}, false));
}

// Many requests find one list's kept order stale at once: one of them brings
// it up to date, the others read their pages afresh meanwhile instead of
// doing the same work, and every page is a fresh read's.
TEST_F(ItemListConcurrencyTest, AStaleOrderIsBroughtUpToDateByOneOfManyAskingAtOnce) {
  const std::vector<List> lists = {{{}, {}, {.Page = 2, .PageSize = 2, .SortColumn = "sort_title", .SortType = "asc"}}};
  std::promise<void> release = KeepOrdersAsRead(lists);
  ListOrders& orders = library_->Get().Orders();
  const SqlLimitReq& limit = lists.front().limit;
  constexpr int kAsking = 8;
  for (int round = 0; round < 10; ++round) {
    AddItem(Item{.Guid = "n" + std::to_string(round),
                 .Type = itemtype::Movie,
                 .SortTitle = std::string(1, static_cast<char>('a' + round % 3)),
                 .UpdateTime = 100 + round},
            "LM");
    const ListOrders::Counts before = orders.Stats();
    std::latch start(kAsking);
    std::vector<ItemguidPage> pages(kAsking);
    {
      std::vector<std::jthread> askers;
      for (int i = 0; i < kAsking; ++i) {
        askers.emplace_back([&, i] {
          start.arrive_and_wait();
          pages[static_cast<std::size_t>(i)] = GetItemguidPageByCon(kAll, {}, {}, limit, false);
        });
      }
    }
    EXPECT_EQ(orders.Stats().patched - before.patched, 1u) << "round " << round;
    const Guids fresh = GetItemguidListByCon(kAll, {}, {}, limit, false);
    const std::int64_t total = CountItemguidByCon(kAll, {}, {}, false);
    for (const ItemguidPage& page : pages) {
      EXPECT_EQ(page.Guids, fresh) << "round " << round;
      EXPECT_EQ(page.Total, total) << "round " << round;
    }
  }
  release.set_value();
  orders.WaitIdle();
}

// Titles arrive while several readers ask the same lists, so that orders are
// brought up to date by many callers at once, from each other's results and
// beside whole reads: once the writes stop, every list still answers as a
// fresh read does.
TEST_F(ItemListConcurrencyTest, OrdersBroughtUpToDateWhileTitlesArriveStayTrue) {
  ListOrders& orders = library_->Get().Orders();
  const std::vector<SqlLimitReq> lists = {
      {.Page = 2, .PageSize = 3, .SortColumn = "sort_title", .SortType = "asc"},
      {.Page = 1, .PageSize = 4, .SortColumn = "sort_title", .SortType = "desc"},
      {.Page = 1, .PageSize = 0, .SortColumn = "vote_average", .SortType = "desc"},
      {.Page = 3, .PageSize = 2, .SortColumn = "release_date", .SortType = "asc"},
      {.Page = 1, .PageSize = 5},
  };
  for (const SqlLimitReq& l : lists) {
    for (int ask = 0; ask < 2; ++ask) (void)GetItemguidPageByCon(kAll, {}, {}, l, false);
    orders.WaitIdle();
  }
  constexpr int kBatches = 40;
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    for (int b = 0; b < kBatches; ++b) {
      for (int i = 0; i < 3; ++i) {
        const std::string guid = "n" + std::to_string(b) + "_" + std::to_string(i);
        // Few distinct keys: most new titles tie with others.
        AddItem(Item{.Guid = guid,
                     .Type = itemtype::Movie,
                     .SortTitle = i == 0 ? "b" : "B",
                     .ReleaseDate = b % 2 == 0 ? "" : "2001",
                     .VoteAverage = static_cast<double>(b % 3),
                     .UpdateTime = 100 + b},
                "LM");
      }
    }
    done = true;
  });
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&] {
        while (!done) {
          for (const SqlLimitReq& l : lists) (void)GetItemguidPageByCon(kAll, {}, {}, l, false);
        }
      });
    }
  }
  writer.join();
  for (const SqlLimitReq& l : lists) {
    const ItemguidPage page = GetItemguidPageByCon(kAll, {}, {}, l, false);
    EXPECT_EQ(page.Guids, GetItemguidListByCon(kAll, {}, {}, l, false)) << l.SortColumn << " " << l.SortType;
    EXPECT_EQ(page.Total, CountItemguidByCon(kAll, {}, {}, false)) << l.SortColumn << " " << l.SortType;
  }
  EXPECT_GT(orders.Stats().placed, 0u);
  orders.WaitIdle();
}

}  // namespace
}  // namespace zelk::storage
