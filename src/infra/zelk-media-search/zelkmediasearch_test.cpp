/*
 * Runs the media index facade against indexes in temporary directories and checks its codes,
 * messages, stored documents and hits. The current directory is shared by the whole process, so
 * the fixture sets it before each of its tests and clears it afterwards, and these tests cannot
 * run side by side in one process. A change of directory finishes in the background, which is why
 * the test for it polls before it goes on.
 */
#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "infra/zelk-media-search/indexmgr/testutil.h"
#include "infra/zelk-media-search/zelkmediasearch.h"
#include "support/tempdir.h"

namespace zelk::zelkmediasearch {
namespace {

using testsupport::TempDir;

MediaItem Doc(std::string id, std::string name) {
  MediaItem m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  return m;
}

// Polls up to 200 times, 25 ms apart, so it gives up after about five seconds. It waits for the
// index as well as the directory's name, because SetMediaIndexDir returns without waiting for
// either.
bool WaitForDir(const std::string& dir) {
  for (int i = 0; i < 200; ++i) {
    if (indexmgr::MediaIndexDir() == dir) {
      auto manager = indexmgr::CurrentManager();
      if (manager && manager->Get(dir).has_value()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Points the index at a directory of its own for each test. TearDown runs before the members are
// destroyed, so the index is detached while dir_ still exists; index_, declared last, is destroyed
// first.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    indexmgr::Init(dir_ / "index");
  }
  void TearDown() override { indexmgr::Init(""); }
  TempDir dir_;
  indexmgr::BoundMediaIndex index_;
};

// Uses no fixture, since that would set a directory. The arguments are valid, so code 3 can come
// only from the missing directory.
TEST(FacadeCodes, NoIndexDirectory) {
  indexmgr::Init("");
  for (const Result& r : {AddMediaIndex(Doc("a", "A")), AddMediaIndexBatch({Doc("a", "A")}), DelMediaIndex("a"),
                          DelMediaAll()}) {
    EXPECT_EQ(r.Code, 3);
    EXPECT_EQ(r.Msg, "empty index directory");
  }
  SearchResult s = SearchMedia({.Text = "a", .Size = 0, .From = 0, .Matches = {}});
  EXPECT_EQ(s.Code, 3);
  EXPECT_EQ(s.Msg, "empty index directory");
}

// The calls run from top to bottom while the array is built, before any expectation is checked.
// The order matters: "delete" removes the document that "add" has just stored.
TEST_F(FacadeTest, ArgumentCodes) {
  struct Case {
    const char* name;
    Result got;
    int code;
    std::string msg;
  } cases[] = {
      {"add without id", AddMediaIndex(Doc("", "A")), 2, "empty media id"},
      {"delete without id", DelMediaIndex(""), 2, "empty media id"},
      {"add", AddMediaIndex(Doc("a", "Alpha")), 0, "success"},
      {"delete", DelMediaIndex("a"), 0, "success"},
      {"clear", DelMediaAll(), 0, "success"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.Code, c.code) << c.name;
    EXPECT_EQ(c.got.Msg, c.msg) << c.name;
  }
  // The blanks include U+3000, so trimming ASCII alone would leave some text and miss code 2.
  SearchResult blank = SearchMedia({.Text = " \t　 ", .Size = 0, .From = 0, .Matches = {}});
  EXPECT_EQ(blank.Code, 2);
  EXPECT_EQ(blank.Msg, "empty search text");
  // The unclosed group is not a valid expression. The facade does not check Matches, so the
  // index's error arrives as -1 and not as 2.
  SearchResult bad = SearchMedia({.Text = "alpha", .Size = 0, .From = 0, .Matches = {{{"type", "("}}}});
  EXPECT_EQ(bad.Code, -1);
  EXPECT_FALSE(bad.Msg.empty());
}

TEST_F(FacadeTest, BatchSkipsDocumentsWithoutId) {
  // With nothing to send, Data is null rather than {"indexed": 0}.
  Result none = AddMediaIndexBatch({Doc("", "A"), Doc("", "B")});
  EXPECT_EQ(none.Code, 0);
  EXPECT_TRUE(none.Data.is_null());
  EXPECT_TRUE(AddMediaIndexBatch({}).Data.is_null());
  Result some = AddMediaIndexBatch({Doc("", "A"), Doc("b", "Beta"), Doc("c", "Gamma")});
  EXPECT_EQ(some.Code, 0);
  EXPECT_EQ(some.Data, nlohmann::json({{"indexed", 2}}));
  EXPECT_EQ(nlohmann::json(some), nlohmann::json::parse(R"({"msg":"success","code":0,"data":{"indexed":2}})"));
  // Asks the index itself, so the count in the answer is compared with what was stored.
  EXPECT_EQ(indexmgr::CurrentManager()->Get(indexmgr::MediaIndexDir()).value()->DocCount(), 2u);
}

TEST_F(FacadeTest, SearchTrimsAndAnswersHits) {
  ASSERT_EQ(AddMediaIndexBatch({Doc("b", "Beta"), Doc("c", "Beta Gamma")}).Code, 0);
  SearchResult r = SearchMedia({.Text = "  beta \n", .Size = 0, .From = 0, .Matches = {}});
  ASSERT_EQ(r.Code, 0) << r.Msg;
  ASSERT_EQ(r.Hits.size(), 2u);
  // Both names contain the word; the one that consists of it alone is expected first.
  EXPECT_EQ(r.Hits[0].ID, "b");
  EXPECT_EQ(r.Total, 2u);
  const nlohmann::json j = r;
  EXPECT_EQ(j["totalHits"], 2);
  EXPECT_EQ(j["cost"], 0);
  EXPECT_FALSE(j["hits"][0].contains("fragments"));
}

TEST_F(FacadeTest, SearchLeavesOutFragmentsOfFieldsTheIndexCouldMark) {
  // The name does not contain the searched text, so the hit has to come from Persons.
  MediaItem withPerson = Doc("p", "Wandering");
  withPerson.Persons = {"吴京"};
  ASSERT_EQ(AddMediaIndex(withPerson).Code, 0);
  SearchResult r = SearchMedia({.Text = "吴京", .Size = 10, .From = 0, .Matches = {}});
  ASSERT_EQ(r.Code, 0) << r.Msg;
  ASSERT_EQ(r.Hits.size(), 1u);
  EXPECT_TRUE(r.Hits[0].Fragments.empty());
}

TEST_F(FacadeTest, DelMediaAllLeavesAnEmptyOpenIndex) {
  ASSERT_EQ(AddMediaIndex(Doc("a", "Alpha")).Code, 0);
  ASSERT_EQ(DelMediaAll().Code, 0);
  auto index = indexmgr::CurrentManager()->Get(dir_ / "index");
  ASSERT_TRUE(index.has_value());
  // Clearing must not close the index: the search and the add below work without another Init.
  EXPECT_FALSE((*index)->IsClosed());
  EXPECT_EQ((*index)->DocCount(), 0u);
  EXPECT_EQ(SearchMedia({.Text = "alpha", .Size = 0, .From = 0, .Matches = {}}).Total, 0u);
  EXPECT_EQ(AddMediaIndex(Doc("a", "Alpha")).Code, 0);
}

// The last four refused paths all lead to the current directory, which shows that a path is
// rejected for its spelling and not for its target.
TEST_F(FacadeTest, SetMediaIndexDir) {
  const std::string current = dir_ / "index";
  struct Case {
    std::string path;
    int code;
  } cases[] = {
      {"", 2},
      {"relative/index", 2},
      {current + "/", 2},
      {dir_.Path().string() + "//index", 2},
      {dir_.Path().string() + "/./index", 2},
      {dir_.Path().string() + "/x/../index", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(SetMediaIndexDir(c.path).Code, c.code) << c.path;
  EXPECT_EQ(SetMediaIndexDir("").Msg, "empty path");

  // The same directory: success and no reload.
  auto before = indexmgr::CurrentManager();
  Result same = SetMediaIndexDir(current);
  EXPECT_EQ(same.Code, 0);
  EXPECT_EQ(same.Msg, "success");
  // No wait is needed here, because an equal path returns before any work is queued.
  EXPECT_EQ(indexmgr::CurrentManager(), before);

  // Another directory is opened in the background.
  const std::string other = dir_ / "other";
  EXPECT_EQ(SetMediaIndexDir(other).Code, 0);
  // Without this wait the add below could still go to the first directory.
  ASSERT_TRUE(WaitForDir(other));
  EXPECT_NE(indexmgr::CurrentManager(), before);
  EXPECT_EQ(AddMediaIndex(Doc("o", "Omega")).Code, 0);
  EXPECT_EQ(SearchMedia({.Text = "omega", .Size = 0, .From = 0, .Matches = {}}).Total, 1u);
}

// A plain file stands where the parent directory would be, so the index cannot be created. A
// directory is set all the same, hence -1 and not 3.
TEST_F(FacadeTest, IndexThatCannotBeOpenedAnswersMinusOne) {
  const std::string file = dir_ / "plain-file";
  std::ofstream(file) << "x";
  indexmgr::Init(file + "/index");  // cannot be created under a file
  Result r = AddMediaIndex(Doc("a", "A"));
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Msg, "Get index not found: " + file + "/index");
  EXPECT_EQ(SearchMedia({.Text = "a", .Size = 0, .From = 0, .Matches = {}}).Code, -1);
}

}  // namespace
}  // namespace zelk::zelkmediasearch
