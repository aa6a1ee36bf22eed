/*
 * Checks the token filters on hand-made lists first, then the free functions, then the filters on
 * tagged pairs, and last the methods that cut a text and filter the result. The segmenters are
 * built inside each test, so stop words and switches do not carry over.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zelk-search/zelk-vesk/vesk/segmenter.h"

namespace zelk::vesk {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Words = std::vector<std::string>;

TEST(VeskFilters, WordLists) {
  Segmenter s;
  s.AddStop("的");
  struct Case {
    const char* name;
    Words in, want;
  };
  // 的 is the one stop word. The quoted “的” shows the difference: Trim drops it after filtering,
  // TrimSymbol returns the bare 的. "+" survives TrimPunct because it is a symbol, not punctuation.
  const Case cases[] = {
      {"Trim", {"2.5", "  ", "+", "“的”", "，，", "权力", "a-b"}, {"25", "权力", "ab"}},
      {"TrimSymbol", {"2.5", "+", "“的”", " "}, {"25", "的"}},
      {"TrimPunct", {"+", " ，，", "", "，a", "权力", ",", "的"}, {"+", "，a", "权力", "的"}},
      {"Stop", {"的", "", " ", "权力"}, {" ", "权力"}},
  };
  for (const auto& c : cases) {
    std::string n = c.name;
    // The name selects the method, and a name that matches none of the first three runs Stop.
    Words got = n == "Trim"         ? s.Trim(c.in)
                : n == "TrimSymbol" ? s.TrimSymbol(c.in)
                : n == "TrimPunct"  ? s.TrimPunct(c.in)
                                    : s.Stop(c.in);
    EXPECT_THAT(got, ElementsAreArray(c.want)) << n;
  }
  // Set after the table has run, as the Trim row expects stop words to be removed.
  s.NotStop = true;
  EXPECT_THAT(s.Trim({"的"}), ElementsAre("的"));
  EXPECT_THAT(s.Stop({"的"}), IsEmpty());  // Stop ignores NotStop
}

TEST(VeskFilters, PackageFunctions) {
  EXPECT_EQ(FilterSymbol("a b,c+d\t中。"), "abcd中");
  EXPECT_EQ(FilterHtml("<p>x</p>"), "x");
  EXPECT_EQ(FilterHtml(R"(<a href="u">x</a>)"), "x");
  // The slash before '>' keeps this tag from matching the markup pattern.
  EXPECT_EQ(FilterHtml("a<br/>b"), "a<br/>b");
  EXPECT_THAT(SplitNum("abc123de4"), ElementsAre("abc", "123", "de", "4"));
  EXPECT_EQ(SplitNums("s01e02"), "s 01 e 02");
  EXPECT_THAT(SplitNum(""), IsEmpty());
}

TEST(VeskFilters, PosLists) {
  Segmenter s;
  s.AddStop("的");
  std::vector<SegPos> pairs = {{"权力", "n"}, {"的", "uj"}, {"，", "x"}, {"游戏", "n"}};
  EXPECT_THAT(TrimWithPos(pairs, {"n", "uj", "x"}), IsEmpty());
  EXPECT_THAT(TrimWithPos(pairs, {}), ElementsAreArray(pairs));
  EXPECT_THAT(s.TrimPos(pairs), ElementsAre(SegPos{"权力", "n"}, SegPos{"游戏", "n"}));
  // Runs last because it edits pairs, which the calls above need intact.
  auto kept = s.TrimPosPunct(pairs);
  EXPECT_THAT(kept, ElementsAre(SegPos{"权力", "n"}, SegPos{"游戏", "n"}));
  EXPECT_EQ(pairs[1].Text, "");  // the caller's stop word is emptied
}

TEST(VeskFilters, CutCombinations) {
  Segmenter s;
  s.SkipLog = true;
  // Captured so that whatever the load writes to stderr stays out of the test output.
  testing::internal::CaptureStderr();
  (void)s.LoadDictStr("权力 10 n\n游戏 10 n\n");
  testing::internal::GetCapturedStderr();
  s.AddStop("的");
  EXPECT_THAT(s.CutUrl("abc123"), ElementsAre("abc", "123"));
  // With a flag the number splitting is skipped and the letters and digits stay one token.
  EXPECT_THAT(s.CutUrl("abc123", true), ElementsAre("abc123"));
  EXPECT_EQ(s.CutUrls("abc123"), "abc 123");
  EXPECT_THAT(s.CutTrim("权力的游戏!", true), ElementsAre("权力", "游戏"));
  EXPECT_THAT(s.CutStop("权力的游戏", true), ElementsAre("权力", "游戏"));
  // The HTML variant keeps 的, although it is a stop word here.
  EXPECT_EQ(s.CutTrimHtmls("<b>权力</b>的游戏", true), "权力 的 游戏");
  EXPECT_THAT(s.PosTrimArr("权力的游戏", false, {"x"}), ElementsAre("权力", "游戏"));
  EXPECT_EQ(s.PosTrimStr("权力的游戏", false, {}), "权力 游戏");
}

}  // namespace
}  // namespace zelk::vesk
