/*
 * Checks the text helpers through their public functions, mostly with tables of inputs and wanted
 * results whose failures print the input. The sort titles are also run on several threads at once,
 * because the conversion keeps state per thread. The JSON logging test goes through the process's
 * default logger: it points it at a temporary file, raises the level to debug and reads the file
 * back.
 */
#include "internal/util/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "infra/zlog/zlog.h"
#include "support/tempdir.h"

namespace zelk::util {
namespace {

TEST(TextTest, IdentifiersAreRandomVersion4Hex) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    // Both generators feed the same set, so an identifier repeated between them fails the test
    // just as one repeated by a single generator does.
    for (const std::string& id : {GenerateGuid(), GenerateShortUuid()}) {
      ASSERT_EQ(id.size(), 32u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      EXPECT_EQ(id[12], '4') << id;
      EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
      EXPECT_TRUE(seen.insert(id).second);
    }
  }
}

TEST(TextTest, SortTitles) {
  // "重庆森林" has two entries, to show that the first is taken; "空表" has an empty list, to show that
  // the title is then converted.
  SortTitleTable table{{"重庆森林", {"chong qing sen lin", "other"}}, {"空表", {}}};
  struct Case {
    const char* title;
    const char* want;
  };
  const Case cases[] = {
      {"中国abc", "zhong guoabc"},
      {"abc中国", "abc zhong guo"},
      {"重庆森林", "chong qing sen lin"},  // the table wins
      {"空表", "kong biao"},               // an empty list is no entry
      {"Alien 3", "Alien 3"},
      {"", ""},
      {"绿", "lu"},  // tone marks and umlauts dropped
      {"东京 Story", "dong jing Story"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetSortTitle(c.title, &table), c.want) << c.title;
  EXPECT_EQ(GetSortTitle("中国"), "zhong guo");
}

TEST(TextTest, ConcurrencySortTitlesOnManyThreads) {
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // Each new thread has to build its own converter, so the eight threads create and use them
    // side by side. The counter is atomic because they all add to it.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) wrong += GetSortTitle("中国abc") != "zhong guoabc";
    });
  }
  // Destroying a jthread joins it, so the count below is final.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(TextTest, RemoveTitleEpisodeNumber) {
  // "第三集" stays whole because its number is not written in digits; the last case starts with an
  // ideographic space and ends with an ordinary one, both of which must go.
  const std::pair<const char*, const char*> cases[] = {
      {"某剧 第 12 集", "某剧"},     {"", ""}, {"某剧第1集第2集", "某剧"}, {"第三集", "第三集"},
      {"\u3000某剧 第3集 ", "某剧"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RemoveTitleEpisodeNumber(in), want) << in;
}

TEST(TextTest, ListsAndSets) {
  using V = std::vector<std::string>;
  auto [added, removed] = GetDiffStringSlice({"a", "b", "b"}, {"b", "c"});
  EXPECT_EQ(added, V{"c"});
  EXPECT_EQ(removed, V{"a"});
  // With nothing in the second list, the whole first list comes back, including the second "x".
  auto [added2, removed2] = GetDiffStringSlice({"x", "y", "x"}, {});
  EXPECT_EQ(removed2, (V{"x", "y", "x"}));
  EXPECT_TRUE(added2.empty());

  EXPECT_TRUE(ContainString({"foo", "sample"}, "a sample file"));
  EXPECT_FALSE(ContainString({"foo"}, "bar"));
  EXPECT_TRUE(ContainString({""}, "anything"));
  EXPECT_FALSE(ContainString({}, "anything"));

  auto set = SliceToSet({"a", "b", "a"});
  EXPECT_EQ(set->Size(), 2u);
  V members = GetStringSlice(*set);
  // The order of the members is not promised, so they are sorted before the comparison.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (V{"a", "b"}));
}

TEST(TextTest, ValidUtf8) {
  // The refused texts are, in turn, a sequence cut short, a lone continuation byte, an overlong
  // "/", a surrogate, a code point past U+10FFFF and a byte that can start no sequence.
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},      {"ascii", true},     {"未知季 \xF0\x9F\x8E\xAC", true}, {"\xE6\x9C", false},
      {"\x80", false}, {"\xC0\xAF", false}, {"\xED\xA0\x80", false},           {"\xF4\x90\x80\x80", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

// One code point for one, whatever that does to the length in bytes; bytes
// that are not UTF-8 (a stray byte, a cut sequence) stay as they are.
TEST(TextTest, LowerPerCodePoint) {
  // The final "Σ" becomes "σ" rather than the word-end form "ς", because the mapping looks at one
  // code point without its neighbours. In the "Caf" case \xC9 is a lead byte followed by a blank,
  // so it is copied as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"FILM.EN.SRT", "film.en.srt"},
      {"AMÉLIE Über", "amélie über"},
      {"ΟΔΟΣ", "οδοσ"},
      {"\u212Aelvin", "kelvin"},
      {"\u0130stanbul", "istanbul"},
      {"Caf\xC9 \xFF\xE6\x9C", "caf\xC9 \xFF\xE6\x9C"},
      {"未知 \xF0\x9F\x8E\xAC", "未知 \xF0\x9F\x8E\xAC"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Lower(text), want) << ::testing::PrintToString(text);
}

// A value's JSON text at debug level, members in the order the value keeps;
// a text that is no UTF-8 makes an empty line rather than an exception out of
// the log call.
TEST(TextTest, LogJsonWritesTheValueOrNilOrNothing) {
  testsupport::TempDir dir;
  const auto path = dir.Path() / "json.log";
  auto& logger = zlog::Logger::Default();
  ASSERT_TRUE(logger.Open(path.string(), {}));
  logger.SetLevel(zlog::Level::Debug);
  LogJson(nlohmann::ordered_json{{"z", 1}, {"a", "b"}});
  LogJson(nlohmann::json());
  // dump() throws on these bytes; the exception has to be caught inside LogJson, and a line with
  // an empty message is still written.
  EXPECT_NO_THROW(LogJson(nlohmann::ordered_json{{"bad", "\xff\xfe"}}));
  LogJson(nlohmann::json{{"z", 1}, {"a", 2}});
  // The level belongs to the default logger, not to this test, so it is lowered again before the
  // file is read.
  logger.SetLevel(zlog::Level::Info);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  // The log quotes its messages.
  const auto ordered = log.find(R"(msg="{\"z\":1,\"a\":\"b\"}")");
  const auto nil = log.find("msg=nil");
  const auto empty = log.find(R"(msg="")");
  const auto sorted = log.find(R"(msg="{\"a\":2,\"z\":1}")");
  ASSERT_NE(ordered, std::string::npos) << log;
  ASSERT_NE(nil, std::string::npos) << log;
  ASSERT_NE(empty, std::string::npos) << log;
  ASSERT_NE(sorted, std::string::npos) << log;
  // The positions in the file must follow the order of the four calls, which ties each line to its
  // own call.
  EXPECT_LT(ordered, nil);
  EXPECT_LT(nil, empty);
  EXPECT_LT(empty, sorted);
  // Not even the key may appear: a value that fails to encode logs none of its text.
  EXPECT_EQ(log.find("bad"), std::string::npos) << log;
  std::filesystem::remove(path);
}

TEST(TextTest, CurrentYear) {
  int year = GetCurrentYear();
  // The lower bound catches a year still counted from 1900, such as 125.
  EXPECT_GE(year, 2024);
  EXPECT_LE(year, 2200);
}

}  // namespace
}  // namespace zelk::util
