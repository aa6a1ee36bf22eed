// Properties over random, invalid and long input: the cuts that keep the text
// give it back piece by piece, and no mode crashes or loops.
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelk-search/zelk-vesk/vesk/segmenter.h"

namespace zelk::vesk {
namespace {

// Joining the pieces with no separator is what lets a test compare a cut with its input: a byte
// lost, doubled or moved by the cut makes the two strings differ.
std::string Concat(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += p;
  return s;
}

// Whole pieces are appended until the text holds at least n bytes, so it can overshoot: the
// six-byte "北京" added at length n - 1 ends at n + 5. For n = 0 the loop does not run and the text
// is empty.
std::string RandomText(std::mt19937& rng, std::size_t n) {
  // The pieces mix words, kana, full-width and ASCII characters with broken UTF-8. Neighbours can
  // also join: the cut-off "\xe4\xb8" followed by a lone "\x80" forms one valid character. "İ" is
  // here because its lower case is shorter, two bytes becoming one.
  static const std::vector<std::string> alphabet = {"中",
                                                    "华",
                                                    "人",
                                                    "民",
                                                    "共",
                                                    "和",
                                                    "国",
                                                    "北京",
                                                    "天",
                                                    "a",
                                                    "B",
                                                    "Z",
                                                    "1",
                                                    "9",
                                                    ".",
                                                    " ",
                                                    ",",
                                                    "\xff",
                                                    "\xe4\xb8",
                                                    "ナ",
                                                    "ひ",
                                                    "É",
                                                    "İ",
                                                    "Ǆ",
                                                    "１",
                                                    "\U00020000",
                                                    "\n",
                                                    "\xf0\x9f\x98\x80",
                                                    "\x80",
                                                    "-",
                                                    "\xed\xa0\x80",
                                                    "<p>",
                                                    "\0"};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s;
  while (s.size() < n) s += alphabet[pick(rng)];
  return s;
}

// Unlike RandomText this gives exactly n bytes, NUL included, and pays no heed to character
// borders.
std::string RandomBytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

class VeskProperty : public testing::TestWithParam<bool> {
 protected:
  // Both segmenters are built once and shared by the tests of the suite, whichever parameter a
  // test runs with. That works because the tests reach them through a const reference.
  static void SetUpTestSuite() {
    sample_ = new Segmenter();
    sample_->SkipLog = true;
    std::ifstream in(ZELK_VESK_TESTDATA "/dict_sample.txt");
    ASSERT_TRUE(sample_->Reader(in, "dict_sample.txt"));
    // Distances and sub-words depend on the total frequency, so they are computed after the whole
    // file has been read.
    sample_->CalcToken();
    sample_->AddStop("的");
    empty_ = new Segmenter();
    empty_->SkipLog = true;
    // What the load prints on standard error is captured and dropped, and its status is ignored.
    // The capture has to be ended below before another one can start.
    testing::internal::CaptureStderr();
    (void)empty_->LoadDictEmbed("embed");
    testing::internal::GetCapturedStderr();
  }
  static void TearDownTestSuite() {
    delete sample_;
    delete empty_;
  }
  const Segmenter& Seg() const { return GetParam() ? *sample_ : *empty_; }

  // Runs every mode on text and checks the invariants.
  void Check(const std::string& text) const {
    const Segmenter& s = Seg();
    const std::string lower = ToLower(text);
    ASSERT_EQ(Concat(s.Cut(text, true)), lower);
    ASSERT_EQ(Concat(s.Cut(text, false)), lower);
    ASSERT_EQ(Concat(s.CutDAG(text)), lower);
    // HMMCut hands the text straight to hmm::Cut without lowering it, so its pieces are compared
    // with the text itself and not with lower.
    ASSERT_EQ(Concat(s.HMMCut(text)), text);
    if (!GetParam()) {
      ASSERT_EQ(Concat(s.CutSearch(text, true)), lower);  // no sub-words without a dictionary
    }
    // The shortest path works on elements whose ASCII is lowered: same length.
    ASSERT_EQ(Concat(s.Cut(text)).size(), text.size());
    // Search mode adds sub-words to the words, so its pieces cannot be joined back into the text;
    // each one must at least occur in the lowered text.
    for (const auto& w : s.CutSearch(text, true)) ASSERT_NE(lower.find(w), std::string::npos);
    for (const auto& w : s.CutAll(text)) ASSERT_NE(lower.find(w), std::string::npos);
    (void)s.CutSearch(text);
    (void)s.CutSearch(text, false);
    (void)s.CutTrim(text, true);
    (void)s.CutTrimHtml(text);
    (void)s.CutUrl(text);
    (void)s.PosTrim(text, true, {"x"});
    // Analyze lowers the text itself, so its offsets are held against lower.size(), which can be
    // smaller than text.size(), as with "İ".
    auto words = s.Trim(s.CutSearch(text, true));
    for (const auto& t : s.Analyze(words, text)) {
      ASSERT_LE(t.Start, t.End);
      ASSERT_LE(static_cast<std::size_t>(t.End), lower.size());
    }
  }

  static Segmenter* sample_;
  static Segmenter* empty_;
};
Segmenter* VeskProperty::sample_ = nullptr;
Segmenter* VeskProperty::empty_ = nullptr;

TEST_P(VeskProperty, RandomText) {
  std::mt19937 rng(GetParam() ? 1 : 2);
  // A fatal assertion inside Check returns from Check alone; the macro makes it end this loop too.
  // Requested lengths run from 0 to 47, so empty input is covered.
  for (int i = 0; i < 400; ++i) ASSERT_NO_FATAL_FAILURE(Check(RandomText(rng, rng() % 48)));
}

TEST_P(VeskProperty, RandomBytes) {
  std::mt19937 rng(GetParam() ? 3 : 4);
  for (int i = 0; i < 400; ++i) ASSERT_NO_FATAL_FAILURE(Check(RandomBytes(rng, rng() % 48)));
}

TEST_P(VeskProperty, LongInput) {
  std::mt19937 rng(5);
  std::string text;
  while (text.size() < 200000) text += "权力的游戏第一季 Game of Thrones 2.5 中华人民共和国。";
  // The random part and the run of invalid bytes follow the regular sentences, giving more than
  // 300,000 bytes in all. The per-word searches of Check are not repeated here, since each could
  // scan that whole text.
  text += RandomText(rng, 50000);
  text += std::string(50000, '\xff');
  const Segmenter& s = Seg();
  const std::string lower = ToLower(text);
  EXPECT_EQ(Concat(s.Cut(text, true)), lower);
  EXPECT_EQ(Concat(s.Cut(text, false)), lower);
  EXPECT_EQ(Concat(s.Cut(text)).size(), text.size());
  EXPECT_FALSE(s.CutSearch(text, true).empty());
  EXPECT_FALSE(s.CutSearch(text).empty());
  EXPECT_FALSE(s.CutAll(text).empty());
  EXPECT_FALSE(s.CutTrim(text, true).empty());
}

// Bool() supplies false and true, and the lambda turns them into readable test names ending in
// EmptyDict and SampleDict.
INSTANTIATE_TEST_SUITE_P(Dictionaries, VeskProperty, testing::Bool(),
                         [](const auto& info) { return info.param ? "SampleDict" : "EmptyDict"; });

}  // namespace
}  // namespace zelk::vesk
