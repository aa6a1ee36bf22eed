#include <xapian.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "infra/zelk-media-search/indexmgr/testutil.h"
#include "support/eventually.h"
#include "support/tempdir.h"

namespace zelk::indexmgr {
namespace {

using ::testing::ElementsAre;
using testing::Ids;
using testing::StartsWithGroups;
using ::testing::UnorderedElementsAre;
using testsupport::TempDir;
using Group = std::set<std::string>;

MediaItem Doc(std::string id, std::string name) {
  MediaItem m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.Type = "Movie";
  return m;
}

std::vector<MediaItem> Titles() {
  std::vector<MediaItem> docs = {
      Doc("m1", "权力的游戏"),
      Doc("m2", "权力的游戏 第1季"),
      Doc("m3", "权力的游戏 第2季"),
      Doc("m4", "Iron Man"),
      Doc("m5", "Iron"),
      Doc("m6", "Iron Man 2"),
      Doc("m7", "The Man from Earth"),
      Doc("m8", "流浪地球"),
      Doc("m9", "流浪地球2"),
      Doc("m10", "地球流浪记"),
      Doc("m11", "球王"),
      Doc("m12", "足球小将"),
      Doc("m13", "球"),
      Doc("g1", "Game"),
      Doc("g2", "Other"),
      Doc("p1", "吴京"),
      Doc("t1", "無間道"),
  };
  docs[0].Py = {"qldyx"};
  docs[7].Persons = {"吴京"};
  docs[14].Alias = {"Game Night"};
  docs[15].Type = "Person";
  return docs;
}

// An empty index with the media mapping in dir/index.
EngineResult<std::shared_ptr<Index>> CreateIndex(const TempDir& dir) {
  auto mapping = MediaMapping(false);
  if (!mapping) return std::unexpected(EngineError{EngineErrc::Other, mapping.error().Text()});
  return Index::Create(dir / "index", *mapping);
}

class IndexMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init(dir_ / "index");
    std::vector<BatchMediaIndex> batch;
    for (auto& d : Titles()) batch.push_back({d.ID, d});
    ASSERT_TRUE(AddMediaIndexBatch(batch).has_value());
  }
  void TearDown() override { Init(""); }

  std::vector<std::string> Search(const std::string& text, int size = 10, int from = 0) {
    SearchResult r = SearchMediaV1(text, size, from, {}, false);
    EXPECT_EQ(r.Code, 0) << r.Msg;
    return Ids(r.Hits);
  }

  TempDir dir_;
  BoundMediaIndex index_;
};

TEST_F(IndexMgrTest, HitOrderTable) {
  struct Case {
    const char* text;
    std::vector<Group> order;  // leading groups of the hits, in order
    std::size_t total;         // 0: not checked
  } cases[] = {
      // A: one character: the exact title, then titles starting a word with it, then any containing it.
      {"球", {{"m13"}, {"m11", "m12"}, {"m8", "m9", "m10"}}, 6},
      // B: a title with a season number: that season first.
      {"权力的游戏 第1季", {{"m2"}}, 0},
      // C: two words, both required.
      {"iron man", {{"m4"}, {"m6"}}, 2},
      // D: plain text: the exact title before longer ones.
      {"权力的游戏", {{"m1"}, {"m2", "m3"}}, 3},
      {"流浪地球", {{"m8"}, {"m9"}, {"m10"}}, 3},
      {"iron", {{"m5"}, {"m4", "m6"}}, 3},
      {"game", {{"g1"}, {"g2"}}, 2},
      // An exact id.
      {"m6", {{"m6"}}, 1},
      // Traditional text finds the simplified title.
      {"權力的遊戲", {{"m1"}, {"m2", "m3"}}, 3},
      // A title stored in traditional script is found by its own text and by the simplified one.
      {"無間道", {{"t1"}}, 1},
      {"无间道", {{"t1"}}, 1},
      // Pinyin initials through the composite field.
      {"qld", {{"m1"}}, 1},
      // A person's own document before a film that lists the person.
      {"吴京", {{"p1"}, {"m8"}}, 2},
  };
  for (const auto& c : cases) {
    SearchResult r = SearchMediaV1(c.text, 10, 0, {}, false);
    ASSERT_EQ(r.Code, 0) << c.text << ": " << r.Msg;
    EXPECT_TRUE(StartsWithGroups(Ids(r.Hits), c.order)) << c.text;
    if (c.total != 0) {
      EXPECT_EQ(r.Total, c.total) << c.text;
    }
    if (!r.Hits.empty()) {
      EXPECT_DOUBLE_EQ(r.MaxScore, r.Hits.front().Score) << c.text;
    }
  }
}

// What users type finds their titles: words of file names, text without
// accents, two pinyin initials, punctuation, beside the searches that found
// their titles before.
TEST_F(IndexMgrTest, TypedTextFindsItsTitle) {
  std::vector<MediaItem> docs = {
      Doc("f1", "Blade.Runner.2049.2017.1080p.WEB-DL.x264.mp4"),
      Doc("f2", "The.Office.US.S01E01.720p.mkv"),
      Doc("f3", "The_Cherry_Orchard_1999.mkv"),
      Doc("f4", "红圈"),
      Doc("a1", "Amélie"),
      Doc("a2", "天使爱美丽"),
      Doc("w1", "网格"),
      Doc("y1", "月光港湾"),
      Doc("t2", "權力之巔"),
      Doc("s1", "Salt & Pepper"),
      Doc("l1", "Lattice"),
      Doc("r1", "Rowan Vale"),
  };
  docs[3].Alias = {"Le.Cercle.Rouge"};  // an original title as a file name has it
  docs[5].Alias = {"Le Fabuleux Destin d'Amélie Poulain"};
  docs[6].Py = {"wg"};
  docs[7].Py = {"yggw"};
  docs[10].Alias = {"网格"};
  docs[11].Type = "Person";
  std::vector<BatchMediaIndex> batch;
  for (auto& d : docs) batch.push_back({d.ID, d});
  ASSERT_TRUE(AddMediaIndexBatch(batch).has_value());

  struct Case {
    const char* text;
    const char* title;
    bool first;  // the title is the best hit
  } cases[] = {
      // Words inside dotted and underscored names, titles and original titles.
      {"Runner", "f1", true},
      {"2049", "f1", true},
      {"blade runner", "f1", true},
      {"Blade.Runner", "f1", true},
      {"runner 2049", "f1", true},
      {"Office", "f2", true},
      {"office s01e01", "f2", true},
      {"Orchard", "f3", true},
      {"cherry_orchard", "f3", true},
      {"Cercle", "f4", true},
      // Accents, either way round, in titles and in alternative titles.
      {"Amelie", "a1", true},
      {"amélie", "a1", true},
      {"AMELIE", "a1", true},
      {"Amelie", "a2", false},
      {"Poulain", "a2", true},
      // Two pinyin initials.
      {"wg", "w1", true},
      {"WG", "w1", true},
      // Punctuation is read as the title's.
      {"Salt & Pepper", "s1", true},
      {"salt&pepper", "s1", true},
      {"Salt Pepper", "s1", true},
      {"salt & pepper!", "s1", true},
      // Found before, found still.
      {"月", "y1", false},
      {"權力", "m1", false},
      {"权力", "t2", false},
      {"權力", "t2", false},
      {"yggw", "y1", true},
      {"网格", "w1", true},
      {"网格", "l1", false},
      {"Lattice", "l1", true},
      {"Latt", "l1", true},
      {"Rowan Vale", "r1", true},
  };
  for (const auto& c : cases) {
    SearchResult r = SearchMediaV1(c.text, 10, 0, {}, false);
    ASSERT_EQ(r.Code, 0) << c.text << ": " << r.Msg;
    const std::vector<std::string> ids = Ids(r.Hits);
    EXPECT_THAT(ids, ::testing::Contains(c.title)) << c.text;
    if (c.first && !ids.empty()) {
      EXPECT_EQ(ids.front(), c.title) << c.text;
    }
  }
}

TEST_F(IndexMgrTest, UserWildcardsAreLiteral) {
  // "*" and "?" typed by a user match nothing instead of everything.
  for (const char* text : {"*", "?", "i*n", "**"}) {
    SearchResult r = SearchMediaV1(text, 10, 0, {}, false);
    EXPECT_EQ(r.Code, 0) << text;
    EXPECT_EQ(r.Total, 0u) << text;
  }
}

TEST_F(IndexMgrTest, SizeAndFrom) {
  std::vector<BatchMediaIndex> batch;
  for (int i = 1; i <= 12; ++i)
    batch.push_back({"s" + std::to_string(i), Doc("s" + std::to_string(i), "Star " + std::to_string(i))});
  ASSERT_TRUE(AddMediaIndexBatch(batch).has_value());
  SearchResult all = SearchMediaV1("star", 0, 0, {}, false);
  EXPECT_EQ(all.Hits.size(), 10u);
  EXPECT_EQ(all.Total, 12u);
  std::vector<std::string> full = Search("star", 12);
  ASSERT_EQ(full.size(), 12u);
  EXPECT_EQ(Search("star", 3, 4), std::vector<std::string>(full.begin() + 4, full.begin() + 7));
  EXPECT_TRUE(Search("star", 10, 50).empty());
}

// Without an exact count the engine may skip documents that cannot reach
// the page: the page must be the one an exact count gives, hit for hit, and
// each hit's id and type must be read from its stored data whatever that
// data holds (escapes in the description or in the id itself).
TEST_F(IndexMgrTest, APageWithoutAnExactCountIsThePageWithOne) {
  std::vector<BatchMediaIndex> batch;
  for (int i = 0; i < 400; ++i) {
    const std::string id = i % 50 == 7 ? "q\"" + std::to_string(i) + "\\x" : "s" + std::to_string(i);
    MediaItem m = Doc(id, (i % 3 == 0 ? "Star River " : "星空 ") + std::to_string(i % 40));
    m.Desc = i % 2 == 0 ? "a \"quoted\"\nline about the star river" : "星空下的河流 river";
    m.Py = {"xk" + std::to_string(i % 7)};
    if (i % 9 == 0) m.Type = "Person";
    batch.push_back({id, m});
  }
  ASSERT_TRUE(AddMediaIndexBatch(batch).has_value());
  for (const char* text : {"s", "星", "star", "river", "star river", "星空", "xk", "星空 5", "q\"57\\x", "吴京"}) {
    for (int size : {1, 10, 80}) {
      const SearchResult exact = SearchMediaV1(text, size, 0, {}, false, true);
      const SearchResult estimated = SearchMediaV1(text, size, 0, {}, false, false);
      ASSERT_EQ(exact.Code, 0) << text;
      ASSERT_EQ(estimated.Code, 0) << text;
      ASSERT_EQ(estimated.Hits.size(), exact.Hits.size()) << text << " size " << size;
      for (std::size_t i = 0; i < exact.Hits.size(); ++i) {
        EXPECT_EQ(estimated.Hits[i].ID, exact.Hits[i].ID) << text << " size " << size << " hit " << i;
        EXPECT_EQ(estimated.Hits[i].Score, exact.Hits[i].Score) << text << " size " << size << " hit " << i;
        const std::string& id = exact.Hits[i].ID;
        ASSERT_FALSE(id.empty()) << text;
        const bool added = id[0] == 's' || id[0] == 'q';
        const bool person = added ? std::stoi(id.substr(id[0] == 'q' ? 2 : 1)) % 9 == 0 : id == "p1";
        EXPECT_EQ(exact.Hits[i].Type, person ? "Person" : "Movie") << id;
      }
      if (exact.Hits.size() < static_cast<std::size_t>(size)) {
        EXPECT_EQ(estimated.Total, exact.Total) << text;
      }
    }
  }
  EXPECT_THAT(Search("q\"57\\x", 1), ElementsAre("q\"57\\x"));
}

TEST_F(IndexMgrTest, EmptyTextHasNoHits) {
  SearchResult r = SearchMediaV1("", 10, 0, {}, false);
  EXPECT_EQ(r.Code, 0);
  EXPECT_TRUE(r.Hits.empty());
}

TEST_F(IndexMgrTest, MatchesMustAllHold) {
  auto search = [](std::vector<std::map<std::string, std::string>> matches) {
    return Ids(SearchMediaV1("iron", 10, 0, matches, false).Hits);
  };
  EXPECT_THAT(search({{{"type", "movie"}}}), UnorderedElementsAre("m4", "m5", "m6"));
  EXPECT_THAT(search({{{"type", "movie"}, {"id", "m[46]"}}}), UnorderedElementsAre("m4", "m6"));
  EXPECT_THAT(search({{{"type", "^mov.*"}}, {{"id", "m4"}}}), ElementsAre("m4"));
  EXPECT_TRUE(search({{{"type", "Movie"}}}).empty());  // terms are lower case
  SearchResult bad = SearchMediaV1("iron", 10, 0, {{{"type", "("}}}, false);
  EXPECT_EQ(bad.Code, -1);
}

TEST_F(IndexMgrTest, FragmentsWhenAsked) {
  SearchResult with = SearchMediaV1("吴京", 10, 0, {}, true);
  ASSERT_EQ(with.Code, 0);
  std::map<std::string, std::vector<std::string>> fragments;
  for (const auto& h : with.Hits)
    if (h.ID == "m8") fragments = h.Fragments;
  EXPECT_EQ(fragments["persons"], std::vector<std::string>{"<mark>吴京</mark>"});
  SearchResult without = SearchMediaV1("吴京", 10, 0, {}, false);
  for (const auto& h : without.Hits) EXPECT_TRUE(h.Fragments.empty());
}

TEST_F(IndexMgrTest, WritesReplaceDeleteAndReopenAfterClose) {
  ASSERT_TRUE(AddMediaIndexV1("m5", Doc("m5", "Ironclad")).has_value());
  EXPECT_EQ(Search("ironclad").front(), "m5");
  ASSERT_TRUE(DelMediaIndexV1("m5").has_value());
  EXPECT_TRUE(Search("ironclad").empty());
  // After CloseAll the next operation reopens the index once and succeeds.
  CloseAll();
  EXPECT_TRUE(AddMediaIndexV1("x1", Doc("x1", "Xylophone")).has_value());
  CloseAll();
  EXPECT_EQ(Search("xylophone"), std::vector<std::string>{"x1"});
}

TEST_F(IndexMgrTest, ClearKeepsOtherFilesAndLeavesAnOpenEmptyIndex) {
  const std::string other = dir_ / "index/user-file.txt";
  std::ofstream(other) << "mine";
  ASSERT_TRUE(DelMediaAllV1().has_value());
  EXPECT_TRUE(std::filesystem::exists(other));
  auto index = CurrentManager()->Get(MediaIndexDir());
  ASSERT_TRUE(index.has_value());
  EXPECT_FALSE((*index)->IsClosed());
  EXPECT_EQ((*index)->DocCount(), 0u);
  EXPECT_TRUE(Search("iron").empty());
  EXPECT_TRUE(AddMediaIndexV1("n1", Doc("n1", "Iron")).has_value());
  EXPECT_EQ(Search("iron"), std::vector<std::string>{"n1"});
}

// Without a bound index every write and search fails as with no directory.
TEST(IndexMgrState, FailuresAreReported) {
  Init("");
  EXPECT_FALSE(AddMediaIndexV1("a", Doc("a", "A")).has_value());
  EXPECT_FALSE(DelMediaIndexV1("a").has_value());
  EXPECT_FALSE(DelMediaAllV1().has_value());
  EXPECT_FALSE(AddMediaIndexBatch({{"a", Doc("a", "A")}}).has_value());
  EXPECT_TRUE(AddMediaIndexBatch({}).has_value());
  SearchResult r = SearchMediaV1("a", 10, 0, {}, false);
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Msg, "Get index not found: ");
}

TEST(IndexMgrState, ExistingIndexKeepsItsStoredAnalyzerOptions) {
  TempDir dir;
  const std::string path = dir / "index";
  auto created = veskanalysis::NewMapping({.Opt = "search-hmm", .Trim = "", .DictInit = false});
  ASSERT_TRUE(created.has_value());
  {
    IndexManager first;
    ASSERT_TRUE(first.Open(path, *created).has_value());
    first.Retire();
  }
  auto current = veskanalysis::NewMapping({.Opt = "search-hmm", .Trim = "trim", .DictInit = false});
  ASSERT_TRUE(current.has_value());
  IndexManager second;
  auto index = second.Open(path, *current);
  ASSERT_TRUE(index.has_value());
  const auto stored = (*index)->Mapping().ToJson();
  EXPECT_EQ(stored["analysis"]["tokenizers"][0]["config"]["trim"], "");
  // Without the "trim" filter punctuation stays a term.
  auto analyzer = (*index)->Mapping().AnalyzerNamed("vesk");
  ASSERT_TRUE(analyzer.has_value());
  auto tokens = (*analyzer)->Analyze("a, b");
  EXPECT_GT(tokens.size(), (*(*current).AnalyzerNamed("vesk"))->Analyze("a, b").size());
  EXPECT_FALSE(second.Open(path, *current).has_value());  // already registered
  second.Retire();
}

// An index whose stored mapping is of an older analysis (or of none with a
// version) says so until it has been emptied for its rebuild.
TEST(IndexMgrState, IndexOfAnOlderAnalysisAsksForARebuild) {
  for (bool versionless : {false, true}) {
    BoundMediaIndex bound;
    TempDir dir;
    const std::string path = dir / "index";
    Init(path);
    EXPECT_FALSE(IndexOutdated()) << "a new index";
    ASSERT_TRUE(AddMediaIndexV1("o1", Doc("o1", "Lattice")).has_value());
    Init("");
    {
      Xapian::WritableDatabase db(path, Xapian::DB_OPEN);
      auto mapping = nlohmann::json::parse(db.get_metadata("mapping"));
      if (versionless) {
        mapping.erase("version");
      } else {
        mapping["version"] = veskanalysis::kMappingVersion - 1;
      }
      db.set_metadata("mapping", mapping.dump());
      db.commit();
    }
    Init(path);
    EXPECT_TRUE(IndexOutdated()) << versionless;
    EXPECT_FALSE(RebuildPending());
    EXPECT_EQ(Ids(SearchMediaV1("lattice", 10, 0, {}, false).Hits), std::vector<std::string>{"o1"});
    ASSERT_TRUE(DelMediaAllV1().has_value());
    EXPECT_FALSE(IndexOutdated());
    ASSERT_TRUE(AddMediaIndexV1("o1", Doc("o1", "Lattice")).has_value());
    Init(path);
    EXPECT_FALSE(IndexOutdated()) << "rebuilt";
    Init("");
  }
}

TEST(IndexMgrEngine, ExpansionStopsAtItsCap) {
  TempDir dir;
  auto index = CreateIndex(dir);
  ASSERT_TRUE(index.has_value()) << index.error().text;
  std::vector<BatchMediaIndex> batch;
  for (int i = 0; i < 9; ++i)
    batch.push_back({"d" + std::to_string(i), Doc("d" + std::to_string(i), "ab" + std::to_string(i))});
  ASSERT_TRUE((*index)->Batch(batch).has_value());
  using K = QueryNode::Kind;
  const QueryNode all = QueryNode::Leaf(K::Term, "type", "movie");
  struct Case {
    const char* name;
    QueryNode query;
    std::vector<QueryNode> filters;
  } cases[] = {
      {"prefix wildcard", QueryNode::Leaf(K::Wildcard, "name", "ab*"), {}},
      {"scanned wildcard", QueryNode::Leaf(K::Wildcard, "name", "a?*"), {}},
      {"prefix", QueryNode::Leaf(K::Prefix, "name", "a"), {}},
      {"regular expression", all, {QueryNode::Leaf(K::Regexp, "name", "ab[0-9]")}},
  };
  for (std::size_t cap : {3u, 1000u}) {
    (*index)->SetMaxExpansion(cap);
    for (const auto& c : cases) {
      auto r = (*index)->Search({c.query, c.filters, 20, 0, false});
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
      EXPECT_EQ(r->total, std::min<std::size_t>(cap, 9)) << c.name << " cap " << cap;
    }
  }
}

// A rebuild writes in bulk: what it wrote is searchable after EndBulk, and
// a rebuild cut short (closed without EndBulk(true), as a crash leaves it)
// makes the next open start from an empty index that asks for a rebuild.
TEST(IndexMgrEngine, BulkWritingAndARebuildCutShort) {
  TempDir dir;
  const std::string path = dir / "index";
  auto mapping = MediaMapping(false);
  ASSERT_TRUE(mapping.has_value());
  std::vector<BatchMediaIndex> batch;
  for (int i = 0; i < 50; ++i) batch.push_back({"d" + std::to_string(i), Doc("d" + std::to_string(i), "Iron")});
  const QueryNode iron = QueryNode::Leaf(QueryNode::Kind::Match, "name", "iron");
  {
    auto index = Index::Create(path, *mapping);
    ASSERT_TRUE(index.has_value());
    EXPECT_FALSE((*index)->RebuildPending());
    ASSERT_TRUE((*index)->BeginBulk().has_value());
    ASSERT_TRUE((*index)->Batch(batch).has_value());
    ASSERT_TRUE((*index)->EndBulk(true).has_value());
    auto r = (*index)->Search({iron, {}, 10, 0, false});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->total, 50u);
    (*index)->Close();
  }
  {
    auto index = Index::Open(path, *mapping);
    ASSERT_TRUE(index.has_value());
    EXPECT_FALSE((*index)->RebuildPending());
    EXPECT_EQ((*index)->DocCount(), 50u);
    ASSERT_TRUE((*index)->BeginBulk().has_value());
    ASSERT_TRUE((*index)->Batch(batch).has_value());
    (*index)->Close();  // cut short
  }
  {
    auto index = Index::Open(path, *mapping);
    ASSERT_TRUE(index.has_value());
    EXPECT_TRUE((*index)->RebuildPending());
    EXPECT_EQ((*index)->DocCount(), 0u);
    // A rebuild that fails again keeps the mark; one that completes clears it.
    ASSERT_TRUE((*index)->BeginBulk().has_value());
    ASSERT_TRUE((*index)->EndBulk(false).has_value());
    EXPECT_TRUE((*index)->RebuildPending());
    ASSERT_TRUE((*index)->BeginBulk().has_value());
    ASSERT_TRUE((*index)->Batch(batch).has_value());
    ASSERT_TRUE((*index)->EndBulk(true).has_value());
    EXPECT_FALSE((*index)->RebuildPending());
    (*index)->Close();
  }
  auto index = Index::Open(path, *mapping);
  ASSERT_TRUE(index.has_value());
  EXPECT_FALSE((*index)->RebuildPending());
  EXPECT_EQ((*index)->DocCount(), 50u);
}

TEST(IndexMgrEngine, OverLongTermsAndIdsAreKept) {
  TempDir dir;
  auto index = CreateIndex(dir);
  ASSERT_TRUE(index.has_value()) << index.error().text;
  const std::string longId(300, 'x');
  MediaItem doc = Doc(longId, std::string(300, 'n') + " tail");
  doc.Alias = {std::string(400, 'a')};
  ASSERT_TRUE((*index)->Put(longId, doc).has_value());
  auto r = (*index)->Search({QueryNode::Leaf(QueryNode::Kind::Match, "name", "tail"), {}, 10, 0, false});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->hits.size(), 1u);
  EXPECT_EQ(r->hits[0].ID, longId);
  ASSERT_TRUE((*index)->Delete(longId).has_value());
  EXPECT_EQ((*index)->DocCount(), 0u);
}

TEST(IndexMgrConcurrency, SearchesDuringWritesClearAndReopen) {
  BoundMediaIndex bound;
  TempDir dir;
  Init(dir / "index");
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0}, badCodes{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int round = 0; !stop; ++round) {
      std::vector<BatchMediaIndex> batch;
      for (int i = 0; i < 20; ++i) {
        std::string id = "w" + std::to_string(round % 5) + "_" + std::to_string(i);
        batch.push_back({id, Doc(id, i % 2 ? "流浪地球 " + std::to_string(i) : "Iron Man " + std::to_string(i))});
      }
      (void)AddMediaIndexBatch(batch);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; !stop; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (round % 3 == 0) (void)DelMediaAllV1();
      if (round % 3 == 1) CloseAll();
      if (round % 3 == 2) (void)CurrentManager()->ReOpen(MediaIndexDir());
    }
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const char* texts[] = {"球", "iron man", "流浪地球", "地球 2"};
      while (!stop) {
        SearchResult r = SearchMediaV1(texts[(searches++ + t) % 4], 10, 0, {}, true);
        if (r.Code != 0 && r.Code != -1) ++badCodes;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // However slow the machine, the searchers ran before they stop.
  EXPECT_TRUE(testsupport::Eventually([&] { return searches.load() > 0; }, std::chrono::seconds(60)));
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_GT(searches.load(), 0);
  EXPECT_EQ(badCodes.load(), 0);
  EXPECT_TRUE(AddMediaIndexV1("last", Doc("last", "Zebra")).has_value());
  EXPECT_EQ(Ids(SearchMediaV1("zebra", 10, 0, {}, false).Hits), std::vector<std::string>{"last"});
  Init("");
}

// Bulk mode with batches from two threads, single writes and searches at
// once, then EndBulk: every batch is written once, in the order each thread
// handed its batches over, every acknowledged single write is kept, and a
// write after bulk mode sees all of them.
TEST(IndexMgrConcurrency, BulkBatchesWritesAndSearches) {
  TempDir dir;
  auto index = CreateIndex(dir);
  ASSERT_TRUE(index.has_value()) << index.error().text;
  ASSERT_TRUE((*index)->BeginBulk().has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> puts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        std::vector<BatchMediaIndex> batch;
        for (int i = 0; i < 30; ++i) {
          std::string id = "t" + std::to_string(t) + "_" + std::to_string(i);
          batch.push_back({id, Doc(id, "Iron " + std::to_string(round))});
        }
        EXPECT_TRUE((*index)->Batch(batch).has_value());
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      EXPECT_TRUE((*index)->Put("p" + std::to_string(i % 10), Doc("p", "Single")).has_value());
      ++puts;
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      auto r = (*index)->Search({QueryNode::Leaf(QueryNode::Kind::Match, "name", "iron"), {}, 10, 0, false});
      EXPECT_TRUE(r.has_value());
    }
  });
  threads[0].join();
  threads[1].join();
  // On a loaded machine the batches can all be handed over before the single
  // writer has run: bulk mode lasts until it has written each of its ids.
  while (puts < 10) std::this_thread::yield();
  ASSERT_TRUE((*index)->EndBulk(true).has_value());
  stop = true;
  threads[2].join();
  threads[3].join();
  auto last = (*index)->Search({QueryNode::Leaf(QueryNode::Kind::Match, "name", "19"), {}, 100, 0, false});
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->total, 60u) << "every document holds its thread's last round";
  EXPECT_EQ((*index)->DocCount(), 70u);
}

}  // namespace
}  // namespace zelk::indexmgr
