#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zelk-search/zelk-vesk/vesk/segmenter.h"

namespace zelk::vesk {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Words = std::vector<std::string>;

// The configured index road: empty dictionary, no stop words.
Segmenter EmptyDictSegmenter() {
  Segmenter s;
  s.SkipLog = true;
  (void)s.LoadDictEmbed("embed");
  return s;
}

Segmenter SampleDictSegmenter() {
  Segmenter s;
  s.SkipLog = true;
  std::ifstream in(ZELK_VESK_TESTDATA "/dict_sample.txt");
  EXPECT_TRUE(in);
  EXPECT_TRUE(s.Reader(in, "dict_sample.txt"));
  s.CalcToken();
  return s;
}

Segmenter SmallDictSegmenter(std::string_view lines) {
  Segmenter s;
  s.SkipLog = true;
  (void)s.LoadDictStr(lines);
  return s;
}

TEST(VeskCut, ModesWithTheEmptyDictionary) {
  Segmenter s = EmptyDictSegmenter();
  ASSERT_NE(s.GetDictionary(), nullptr);
  EXPECT_EQ(s.GetDictionary()->NumTokens(), 0);
  struct Case {
    std::string text;
    Words searchHmm;  // CutSearch(text, true), the configured mode
  };
  const Case cases[] = {
      {"", {}},
      {"权", {"权"}},
      {"权力的游戏", {"权力", "的", "游戏"}},
      {"中华人民共和国", {"中华人民共和国"}},
      {"我爱北京天安门", {"我", "爱北京", "天安门"}},
      {"Game of Thrones 第1季", {"game", " ", "of", " ", "thrones", " ", "第", "1", "季"}},
      {"ABC123 2.5", {"abc123", " ", "2.5"}},
      {"ナルト!", {"ナルト!"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(s.CutSearch(c.text, true), ElementsAreArray(c.searchHmm)) << c.text;
    EXPECT_THAT(s.Cut(c.text, true), ElementsAreArray(c.searchHmm)) << c.text;
  }
  // Without the HMM: ASCII letters and digits join, everything else alone.
  EXPECT_THAT(s.Cut("abc", false), ElementsAre("abc"));
  EXPECT_THAT(s.Cut("中文", false), ElementsAre("中", "文"));
  EXPECT_THAT(s.Cut("a1 中", false), ElementsAre("a1", " ", "中"));
  // Shortest path and all: one element each.
  EXPECT_THAT(s.Cut("中文abc"), ElementsAre("中", "文", "abc"));
  EXPECT_THAT(s.CutAll("中文"), ElementsAre("中", "文"));
  for (auto mode : {0, 1, 2, 3, 4}) {
    Words got = mode == 0   ? s.Cut("")
                : mode == 1 ? s.CutAll("")
                : mode == 2 ? s.CutSearch("")
                : mode == 3 ? s.Cut("", false)
                            : s.CutSearch("", false);
    EXPECT_TRUE(got.empty()) << mode;
  }
}

TEST(VeskCut, ModesWithTheSampleDictionary) {
  Segmenter s = SampleDictSegmenter();
  EXPECT_EQ(s.GetDictionary()->NumTokens(), 20000);
  auto f = s.Find("中国");
  EXPECT_TRUE(f.found);
  EXPECT_GT(f.freq, 2);
  // Route cut: dictionary words, HMM for what the dictionary cannot explain.
  EXPECT_THAT(s.Cut("我爱北京天安门", true), ElementsAre("我", "爱", "北京", "天安门"));
  EXPECT_THAT(s.Cut("中华人民共和国", true), ElementsAre("中华人民共和国"));
  // Search cut: 2- and 3-character dictionary pieces before the word.
  EXPECT_THAT(s.CutSearch("中华人民共和国", true),
              ElementsAre("中华", "华人", "人民", "共和", "共和国", "中华人民共和国"));
  // All: every dictionary word, overlaps included.
  EXPECT_THAT(s.CutAll("中华人民共和国"),
              ElementsAre("中华", "中华人民共和国", "华人", "人民", "人民共和国", "共和", "共和国"));
  // Shortest path in search mode: the text is never its own word; each word
  // follows its expanded sub-words.
  EXPECT_THAT(s.CutSearch("中华人民共和国"), ElementsAre("中华", "人民", "共和", "国", "共和国", "人民共和国"));
  EXPECT_THAT(s.Cut("我爱北京天安门"), ElementsAre("我", "爱", "北京", "天安门"));
  // Upper-case input is found through the lower-cased dictionary.
  EXPECT_THAT(s.Cut("ABC", true), ElementsAre("abc"));
}

TEST(VeskDictionary, EntriesAndPrefixes) {
  Segmenter s = SmallDictSegmenter("北京 100 ns\n北京 50 n\nABC 10 x\n天安门 20 ns\n");
  Dictionary& d = *s.GetDictionary();
  EXPECT_EQ(d.NumTokens(), 3);
  EXPECT_EQ(d.TotalFreq(), 130);  // the second 北京 adds nothing
  EXPECT_EQ(d.MaxTokenLen(), 3);
  auto f = s.Find("北京");
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.freq, 100);
  EXPECT_EQ(f.pos, "ns");
  auto prefix = s.Find("天安");
  EXPECT_TRUE(prefix.found);
  EXPECT_EQ(prefix.freq, 0);
  EXPECT_FALSE(s.Find("").found);
  EXPECT_FALSE(s.Find("上海").found);
  EXPECT_TRUE(s.Find("abc").found);  // stored lowered
  EXPECT_FALSE(s.Find("ABC").found);
  EXPECT_TRUE(s.Value("北京").err);
  EXPECT_FALSE(s.Value("天安").err);
  ASSERT_TRUE(s.RemoveToken("北京"));
  EXPECT_FALSE(s.Find("北京").found);
  EXPECT_FALSE(s.RemoveToken("北京"));
  EXPECT_FALSE(s.ReAddToken("上海", 5));
  ASSERT_TRUE(s.ReAddToken("天安门", 40, "n"));
  EXPECT_EQ(s.Find("天安门").freq, 40);
  EXPECT_EQ(d.NumTokens(), 4);  // the old entry stays, unreachable
}

TEST(VeskDictionary, DistancesAndSubWords) {
  Segmenter s = SmallDictSegmenter("ab 8 n\ncd 4 n\nabcd 4 n\n");
  const Dictionary& d = *s.GetDictionary();
  // total 16: distance = log2(16) - log2(freq), in float.
  EXPECT_EQ(d.TokenAt(0).distance, 1.0f);
  EXPECT_EQ(d.TokenAt(1).distance, 2.0f);
  // "abcd" is one alphanumeric element, so it has no sub-words.
  EXPECT_TRUE(d.TokenAt(2).segments.empty());

  Segmenter h = SmallDictSegmenter("中国人 10 n\n中国 10 n\n");
  const Token& word = h.GetDictionary()->TokenAt(0);
  ASSERT_EQ(word.segments.size(), 2u);
  EXPECT_EQ(word.segments[0].token->Text(), "中国");
  EXPECT_EQ(word.segments[1].token->Text(), "人");
  EXPECT_EQ(word.segments[1].token->pos, "x");  // a pseudo-entry
  // A path cost of exactly 0 reads as unvisited: the only word of a
  // dictionary has distance 0, so a later pseudo-entry replaces it.
  Segmenter one = SmallDictSegmenter("中国 10 n\n");
  EXPECT_EQ(one.GetDictionary()->TokenAt(0).distance, 0.0f);
  EXPECT_THAT(one.Cut("中国"), ElementsAre("中", "国"));
  // A two-element word whose elements are not words: both single elements.
  EXPECT_THAT(ToSlice(h.GetDictionary()->TokenAt(1).segments), ElementsAre("中", "国"));
}

TEST(VeskSplitTextToWords, Elements) {
  struct Case {
    std::string text;
    bool alphaNum, alpha, num;
    Words want;
  };
  const Case cases[] = {
      {"abc123", false, false, false, {"abc123"}},
      {"ABC", false, false, false, {"abc"}},
      {"中文", false, false, false, {"中", "文"}},
      {"a中b", false, false, false, {"a", "中", "b"}},
      {"Привет Мир", false, false, false, {"Привет", " ", "Мир"}},  // only ASCII is lowered
      {"αβγ1", false, false, false, {"αβγ1"}},
      {"ab1", true, false, false, {"a", "b", "1"}},
      {"Ab1", false, true, false, {"A", "b", "1"}},
      {"ab12", false, false, true, {"ab", "1", "2"}},
      {" x", false, false, false, {" ", "x"}},
      {"", false, false, false, {}},
  };
  for (const auto& c : cases) {
    Segmenter s;
    s.AlphaNum = c.alphaNum;
    s.Alpha = c.alpha;
    s.Num = c.num;
    EXPECT_THAT(s.SplitTextToWords(c.text), ElementsAreArray(c.want)) << c.text;
  }
}

TEST(VeskOutput, FormsAndSuggestions) {
  Segmenter s = SmallDictSegmenter("中国 10 ns\n人民 10 n\n中国人民 5 n\n");
  EXPECT_EQ(s.String("中国"), "中国/ns ");
  EXPECT_THAT(s.Pos("中国人"), ElementsAre(SegPos{"中国", "ns"}, SegPos{"人", "x"}));
  std::vector<SegPos> pairs = {{"中国", "ns"}, {"人", "x"}};
  EXPECT_EQ(s.PosStr(pairs), "中国/ns 人/x");
  s.SkipPos = true;
  EXPECT_EQ(s.PosStr(pairs, ","), "中国,人");
  EXPECT_EQ(CutStr({"a", "b"}), "a b");
  // One word: max(int(p*T)+1, own frequency).
  EXPECT_EQ(s.SuggestFreq({"中国人民"}), 6);      // int(5/25*25)+1
  EXPECT_EQ(s.SuggestFreq({"中国", "人民"}), 4);  // min(int(10/25*10), 5)
  EXPECT_EQ(s.SuggestFreq({}), 0);
}

TEST(VeskAnalyze, OffsetsAndPositions) {
  Segmenter s = EmptyDictSegmenter();
  const std::string title = "Game of Thrones 第1季";
  Words words = s.Trim(s.CutSearch(title, true));
  auto tokens = s.Analyze(words, title);
  struct Want {
    std::string text;
    int start, end;
  };
  const Want want[] = {{"game", 0, 4}, {"of", 5, 7}, {"thrones", 8, 15}, {"第", 16, 19}, {"1", 19, 20}, {"季", 20, 23}};
  ASSERT_EQ(tokens.size(), std::size(want));
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(tokens[i].Text, want[i].text);
    EXPECT_EQ(tokens[i].Start, want[i].start) << want[i].text;
    EXPECT_EQ(tokens[i].End, want[i].end) << want[i].text;
    EXPECT_EQ(tokens[i].Position, static_cast<int>(i));
  }
  // A repeated word takes the first, then the second occurrence.
  auto rep = s.Analyze({"a", "b", "a"}, "a b a");
  EXPECT_EQ(rep[0].Start, 0);
  EXPECT_EQ(rep[2].Start, 4);
  // A word that the filter changed reuses the previous start; its end stays in the text.
  auto changed = s.Analyze({"x", "25"}, "x 2.5");
  EXPECT_EQ(changed[1].Start, 0);
  EXPECT_EQ(changed[1].End, 2);
  auto clamped = s.Analyze({"ab", "zzzz"}, "ab");
  EXPECT_EQ(clamped[1].End, 2);
  // Without a text: running offsets, in bytes or, with a flag, in characters.
  auto bytes = s.Analyze({"中", "a"}, std::nullopt);
  EXPECT_EQ(bytes[1].Start, 3);
  auto chars = s.Analyze({"中", "a"}, std::nullopt, false);
  EXPECT_EQ(chars[1].Start, 1);
  EXPECT_TRUE(s.Analyze({}, "x").empty());
  EXPECT_THAT(FindAllOccs("a b a", {"a", "a", ""}),
              ElementsAre(std::pair<const std::string, std::vector<int>>{"", {}},
                          std::pair<const std::string, std::vector<int>>{"a", {0, 4, 0, 4}}));
}

}  // namespace
}  // namespace zelk::vesk
