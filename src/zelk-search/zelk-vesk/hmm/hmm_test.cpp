/*
 * Checks the cutter against fixed pieces, the decoder against known state paths, the compiled
 * emission tables against their data file, and cuts of random bytes against their own input. The
 * model is shared by the whole process, so a test that loads its own tables puts the built-in
 * model back before it ends; otherwise the words other tests expect would no longer hold. Random
 * input has no expected words, so there the rule is that the joined pieces give the text back.
 */
#include "zelk-search/zelk-vesk/hmm/hmm.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "zelk-search/zelk-vesk/hmm/prob_emit.h"

namespace zelk::hmm {
namespace {

using ::testing::ElementsAreArray;

// Joins without a separator, so that comparing with the input shows lost, repeated or reordered
// bytes.
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += p;
  return s;
}

TEST(HmmCut, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // In "1.2.3" the decimal pattern takes "1.2" first; the rest, ".3", has no digit before its dot,
  // so the dot and the 3 come out apart.
  const Case cases[] = {
      {"", {}},
      {"!?", {"!?"}},
      {"权力的游戏", {"权力", "的", "游戏"}},
      {"中华人民共和国", {"中华人民共和国"}},
      {"我爱北京天安门", {"我", "爱北京", "天安门"}},
      {"复仇者联盟", {"复仇者", "联盟"}},
      {"流浪地球", {"流浪", "地球"}},
      {"权", {"权"}},
      {"1.2.3", {"1.2", ".", "3"}},
      {"a1.5", {"a1", ".", "5"}},
      {"abc123", {"abc123"}},
      {"１２", {"１２"}},  // full-width digits are not digits
      {"game of thrones 第1季", {"game", " ", "of", " ", "thrones", " ", "第", "1", "季"}},
      {"ナルト 2.5版", {"ナルト ", "2.5", "版"}},
      // Extension B characters are in no emission table: one word each.
      {"\U00020000\U00020001\U00020002", {"\U00020000", "\U00020001", "\U00020002"}},
      {"a\xff\xfe"
       "b",
       {"a", "\xff\xfe", "b"}},
  };
  for (const auto& c : cases) {
    auto got = Cut(c.text);
    EXPECT_THAT(got, ElementsAreArray(c.want)) << c.text;
    EXPECT_EQ(Join(got), c.text);
  }
}

TEST(HmmViterbi, PathsOfTheBuiltInModel) {
  auto cps = [](std::u32string_view s) { return std::vector<char32_t>(s.begin(), s.end()); };
  // Each E or S closes a word: BESBE over five characters reads as words of 2, 1 and 2.
  EXPECT_EQ(Viterbi(cps(U"权力的游戏")).path, "BESBE");
  EXPECT_EQ(Viterbi(cps(U"中华人民共和国")).path, "BMMMMME");
  EXPECT_EQ(Viterbi(cps(U"的")).path, "S");
  EXPECT_EQ(Viterbi({}).path, "");
  auto r = Viterbi(cps(U"权力"));
  EXPECT_LT(r.prob, 0);
  EXPECT_EQ((probState{-1.5, 'S'}.String()), "(-1.500000, 53)");
  EXPECT_TRUE((probState{-1, 'B'} < probState{-1, 'S'}));
}

// Every row of the data file is compiled in bit for bit.
TEST(HmmEmitData, MatchesTheDataFileExactly) {
  std::ifstream in(ZELK_HMM_EMIT_TSV);
  ASSERT_TRUE(in) << ZELK_HMM_EMIT_TSV;
  std::map<char, std::vector<EmitEntry>> want;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    // Also catches a line with no tab at all: t1 + 1 then wraps to 0 and the second search fails
    // too.
    ASSERT_NE(t2, std::string::npos) << line;
    unsigned cp = 0;
    double v = 0;
    std::from_chars(line.data() + t1 + 1, line.data() + t2, cp, 16);
    auto [p, ec] = std::from_chars(line.data() + t2 + 1, line.data() + line.size(), v);
    ASSERT_EQ(ec, std::errc()) << line;
    want[line[0]].push_back({static_cast<char32_t>(cp), v});
  }
  const std::map<char, std::size_t> counts = {{'B', 6857}, {'E', 7439}, {'M', 6409}, {'S', 14519}};
  double maxValue = -INFINITY;
  for (auto [state, count] : counts) {
    auto got = BuiltinEmit(state);
    ASSERT_EQ(got.size(), count) << state;
    ASSERT_EQ(want[state].size(), count) << state;
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(got[i].cp, want[state][i].cp) << state << i;
      // Comparing bits is stricter than ==, which takes 0.0 and -0.0 as equal.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i].value), std::bit_cast<std::uint64_t>(want[state][i].value))
          << state << " " << std::hex << static_cast<unsigned>(got[i].cp);
      if (i > 0) {
        ASSERT_LT(got[i - 1].cp, got[i].cp);
      }
      maxValue = std::max(maxValue, got[i].value);
    }
  }
  EXPECT_EQ(maxValue, -2.2401766800588425);
  EXPECT_EQ(EmitLogProb('B', 0x4E00), -3.6544978750449433);
  EXPECT_EQ(EmitLogProb('E', 0x4E00), -6.044987536255073);
  EXPECT_EQ(EmitLogProb('M', 0x4E00), -4.428158526435913);
  EXPECT_EQ(EmitLogProb('S', 0x7684), -2.2401766800588425);
  EXPECT_EQ(EmitLogProb('S', 0x20000), unseenLogProb);
}

TEST(HmmLoadModel, ReplacesInOrderAndRestores) {
  // B likes 甲, E likes 乙: "甲乙" becomes one word only if tables land in B, E order.
  std::vector<EmitTable> tables = {{{U'甲', -0.1}}, {{U'乙', -0.1}}, {}, {}};
  LoadModel(tables);
  EXPECT_EQ(EmitLogProb('B', U'甲'), -0.1);
  EXPECT_EQ(EmitLogProb('S', U'的'), unseenLogProb);
  // B then E scores about -0.26 - 0.1 - 0.51 - 0.1 = -0.97; every other path meets an unseen
  // emission near -3.14e+100.
  EXPECT_THAT(Cut("甲乙"), ElementsAreArray({"甲乙"}));
  LoadModel({{}, {}, {}});  // three tables or fewer: the built-in model
  EXPECT_EQ(EmitLogProb('S', U'的'), -2.2401766800588425);
  EXPECT_THAT(Cut("权力的游戏"), ElementsAreArray({"权力", "的", "游戏"}));
}

TEST(HmmCut, ReplacementPatterns) {
  re2::RE2 digits("\\d+");
  re2::RE2 empty("x*");  // matches the empty text: ignored
  re2::RE2 broken("(");
  EXPECT_THAT(Cut("ab12", {.nonHan = &digits}), ElementsAreArray({"ab", "12"}));
  EXPECT_THAT(Cut("ab12", {.nonHan = &empty}), ElementsAreArray({"ab12"}));
  EXPECT_THAT(Cut("权力的游戏", {.han = &broken}), ElementsAreArray({"权力", "的", "游戏"}));
  re2::RE2 boundary("\\b");  // matches only empty text inside words
  // \b finds nothing in an empty string and so passes the check on patterns; the finder then
  // discards its empty match, which would leave the cut at the same position.
  EXPECT_EQ(Join(Cut("ab cd", {.nonHan = &boundary})), "ab cd");
}

// Adds whole elements until at least n bytes are there, so the result may run up to 3 bytes over.
// Split sequences can meet: \xe4\xb8 followed by \x80 forms a valid Han character.
std::string RandomText(std::mt19937& rng, std::size_t n) {
  static const std::vector<std::string> alphabet = {
      "权",       "力", "的",          "游", "戏",         "中", "国",
      "a",        "Z",  "1",           "9",  ".",          " ",  "\xff",
      "\xe4\xb8", "ナ", "\xc3\xa9",    "１", "\U00020000", "\n", "\xf0\x9f\x98\x80",
      "\x80",     "-",  "\xed\xa0\x80"};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s;
  while (s.size() < n) s += alphabet[pick(rng)];
  return s;
}

TEST(HmmCut, PiecesConcatenateBackToRandomInput) {
  std::mt19937 rng(12);
  for (int i = 0; i < 2000; ++i) {
    std::string s = RandomText(rng, rng() % 64);
    auto pieces = Cut(s);
    ASSERT_EQ(Join(pieces), s);
    // Join hides empty pieces, so they are checked on their own.
    for (const auto& p : pieces) ASSERT_FALSE(p.empty());
  }
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 40, '\0');
    for (auto& c : s) c = static_cast<char>(byte(rng));
    ASSERT_EQ(Join(Cut(s)), s);
  }
  // 20000 units of 27 bytes plus the tail give 640000 bytes; the tail matches neither pattern and
  // has to come back inside the last piece.
  std::string longText;
  for (int i = 0; i < 20000; ++i) longText += "权力的游戏第1季 abc ";
  longText += std::string(100000, '\xff');
  ASSERT_EQ(Join(Cut(longText)), longText);
}

TEST(HmmConcurrency, ReloadWhileCutting) {
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto got = Cut("权力的游戏 中华人民共和国");
        // Only the joined text is certain here: the word borders depend on the model that is
        // current when the cut starts.
        ASSERT_EQ(Join(got), "权力的游戏 中华人民共和国");
      }
    });
  }
  for (int i = 0; i < 200; ++i) LoadModel();
  // Each of these loads keeps its model for the life of the process, so there are few; LoadModel()
  // above reuses the shared built-in one.
  for (int i = 0; i < 5; ++i) LoadModel({{{U'权', -1.0}}, {}, {}, {}});
  LoadModel();
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_THAT(Cut("权力的游戏"), ElementsAreArray({"权力", "的", "游戏"}));
}

}  // namespace
}  // namespace zelk::hmm
