/*
 * Tests the dictionary and stop-word loaders through the public segmenter. Small built-in lists
 * and temporary files serve as input, and the checks look up words, frequencies and token counts
 * afterwards. The frequency rules and the path building are also tested directly, with no
 * dictionary loaded.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "zelk-search/zelk-vesk/vesk/segmenter.h"

namespace zelk::vesk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// 北京 stands in both Chinese lists with different frequencies, so the value found shows which list
// won.
const EmbeddedLists kTiny{"北京 10 ns\n人民 7 n\n", "北京 99 x\n電影 5 n\n", "映画 3 名詞\n", "的\n了\n"};

Segmenter Tiny() {
  Segmenter s;
  s.SkipLog = true;
  s.Lists = &kTiny;
  return s;
}

TEST(VeskLoadDictEmbed, Selectors) {
  struct Case {
    std::string arg;
    int tokens;
    double beijing;  // frequency of 北京, 0 when absent
  };
  // "embed" and "zh," contain no ", ", so they are read as dictionary text: one field, no
  // frequency, no entry. "zh, 测试 5 n" adds one word to the three distinct ones of "zh".
  const Case cases[] = {
      {"embed", 0, 0}, {"zh,", 0, 0}, {"zh", 3, 10},                                    // the simplified line wins
      {"zh_t", 2, 99}, {"ja", 1, 0},  {"zh, 测试 5 n", 4, 10}, {"a 5 n, b 6 n", 2, 0},  // two dictionary texts
  };
  for (const auto& c : cases) {
    Segmenter s = Tiny();
    // The load is recorded in the log (standard error until a log file is
    // opened), never on standard output.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.LoadDictEmbed(c.arg));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(err, HasSubstr("level=info msg=\"zelk LoadDictStr init\"")) << c.arg;
    EXPECT_THAT(out, Not(HasSubstr("LoadDictStr"))) << c.arg;
    ASSERT_NE(s.GetDictionary(), nullptr);
    EXPECT_EQ(s.GetDictionary()->NumTokens(), c.tokens) << c.arg;
    EXPECT_EQ(s.Find("北京").freq, c.beijing) << c.arg;
  }
  Segmenter s = Tiny();
  ASSERT_TRUE(s.LoadDictEmbed("zh, 测试 5 n"));
  EXPECT_EQ(s.Find("测试").freq, 5);
  EXPECT_EQ(s.Find("测试").pos, "n");
}

TEST(VeskSize, Rules) {
  Segmenter s;
  // The loaders call Init when they create a dictionary; none runs here, so the test does it.
  s.Init();
  struct Case {
    int size;
    std::string word, freq;
    bool loadNoFreq;
    double want;
  };
  const Case cases[] = {
      {0, "北京", "100", false, 0},    {1, "北京", "", false, 0},
      {1, "北京", "", true, 2},                                     // TextFreq "2.0"
      {2, "北京", "100", false, 100},  {2, "北京", "1", false, 0},  // below the minimum
      {2, "北京", "abc", false, 0},    {2, "北京", "1e999", false, INFINITY},
      {2, "北京", "-1e999", false, 0}, {2, "京", "5000", false, 2},  // one character
      {2, "京", "1", false, 0},        {2, "北京", "nan", false, 0},
      {3, "北京", "+7.5", false, 7.5},
  };
  for (const auto& c : cases) {
    // One segmenter serves all cases, so the flag is set anew for each.
    s.LoadNoFreq = c.loadNoFreq;
    EXPECT_EQ(s.Size(c.size, c.word, c.freq), c.want) << c.word << " " << c.freq;
  }
}

TEST(VeskDictPaths, Names) {
  // "ko" chooses no file, so the simplified path left over from "zh" is added again.
  EXPECT_THAT(DictPaths("B", "zh, ko"), ElementsAre("B/dict/zh/t_1.txt", "B/dict/zh/s_1.txt", "B/dict/zh/s_1.txt"));
  EXPECT_TRUE(DictPaths("B", "en").empty());
  // Without ", " the names are split at bare commas, and an unknown name is used as a path
  // unchanged.
  EXPECT_THAT(DictPaths("B", "ja,/x/my.txt"), ElementsAre("B/dict/jp/dict.txt", "/x/my.txt"));
  EXPECT_TRUE(DictPaths("B", "ko").empty());
  Segmenter s;
  s.DictPath = "/opt/seg/ref.go";
  EXPECT_EQ(s.BaseDir(), "/opt/seg/data");
  EXPECT_THAT(s.GetIdfPath(), ElementsAre("/opt/seg/data/dict/zh/idf.txt"));
}

class VeskFiles : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // loader opens it.
    std::ofstream(p, std::ios::binary) << body;
    return p.string();
  }
  testsupport::TempDir tmp_;
  // Must stay below tmp_: members are initialised in declaration order, and this one reads tmp_.
  const std::filesystem::path dir_ = tmp_.Path();
};

TEST_F(VeskFiles, LoadDictReadsFilesAndReportsMissingOnes) {
  // Covers a full line, a blank one, one without part of speech, one without frequency and one
  // below the minimum frequency.
  std::string a = Write("a.txt", "北京 100 ns\n\n上海 50\n广州\n深圳 1 n\n");
  Segmenter s;
  s.SkipLog = true;
  ASSERT_TRUE(s.LoadDict(a));
  EXPECT_EQ(s.Find("北京").freq, 100);
  EXPECT_EQ(s.Find("上海").freq, 50);
  EXPECT_EQ(s.Find("上海").pos, "");
  EXPECT_FALSE(s.Find("广州").found);
  EXPECT_FALSE(s.Find("深圳").found);
  // The second load on the same segmenter keeps its dictionary, so the check after it can still
  // find 北京.
  EXPECT_FALSE(s.LoadDict((dir_ / "missing.txt").string()));
  EXPECT_TRUE(s.Find("北京").found);  // what was loaded stays

  // With a separator: "word, freq, pos".
  std::string b = Write("b.txt", "天津, 30, ns\n重庆, 20, ns");
  Segmenter t;
  t.SkipLog = true;
  t.DictSep = ",";
  ASSERT_TRUE(t.LoadDict(b));
  // 重庆 is on the last line, which has no line feed, so ReadN reports the end together with a word
  // that must still be stored.
  EXPECT_EQ(t.Find("重庆").freq, 20);
  EXPECT_EQ(t.Find("天津").pos, "ns");
}

TEST_F(VeskFiles, StopWords) {
  std::string f1 = Write("s1.txt", "的\n了 \n\n" + std::string(70000, 'x') + "\nafter\n");
  std::string f2 = Write("s2.txt", "second\n");
  Segmenter s;
  s.SkipLog = true;
  EXPECT_FALSE(s.IsStop("的"));
  // The overlong line in the first file does not fail the load, and the second file is still read.
  ASSERT_TRUE(s.LoadStop(f1 + ", " + f2));
  EXPECT_TRUE(s.IsStop("的"));
  EXPECT_TRUE(s.IsStop("了 "));     // white space kept
  EXPECT_FALSE(s.IsStop("after"));  // an overlong line ends the file
  EXPECT_TRUE(s.IsStop("second"));
  EXPECT_FALSE(s.LoadStop((dir_ / "none").string()));

  Segmenter e = Tiny();
  ASSERT_TRUE(e.LoadStopEmbed("zh"));
  // "zh" alone is taken as a stop word itself; followed by ", " it selects the built-in list.
  EXPECT_TRUE(e.IsStop("zh"));
  EXPECT_FALSE(e.IsStop("的"));
  ASSERT_TRUE(e.LoadStopEmbed("zh, 也"));
  EXPECT_TRUE(e.IsStop("的"));
  EXPECT_TRUE(e.IsStop("也"));
  e.AddStopArr({"x", ""});
  // The empty string is accepted as a stop word like any other.
  EXPECT_TRUE(e.IsStop(""));
  e.RemoveStop("x");
  EXPECT_FALSE(e.IsStop("x"));
  e.EmptyStop();
  EXPECT_FALSE(e.IsStop("的"));
  // Emptying leaves no map at all, not a map without entries.
  EXPECT_FALSE(e.StopWordMap.has_value());
}

TEST(VeskLoadDictMap, Entries) {
  Segmenter s;
  ASSERT_TRUE(s.LoadDictMap({{{"text", "北京"}, {"freq", "9"}, {"pos", "ns"}}, {{"text", "x"}}}));
  EXPECT_EQ(s.Find("北京").freq, 9);
  // The second map has one key and hence no frequency, so just 北京 is stored.
  EXPECT_EQ(s.GetDictionary()->NumTokens(), 1);
}

}  // namespace
}  // namespace zelk::vesk
