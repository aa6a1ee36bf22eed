/*
 * The tests follow text from character conversion through the tokenizers and built-in analyzers to
 * named definitions in a cache and whole index mappings. Tables of cases compare the resulting
 * terms, while separate tests check offsets, positions, error texts, the JSON round trip and
 * concurrent use. The tokenizers run with an empty dictionary here, so expected terms do not rest
 * on dictionary words. Where a result is dereferenced after a check, the check is an ASSERT, which
 * ends the test before a missing value is read.
 */
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zelk-search/veskanalysis/analysis.h"
#include "zelk-search/veskanalysis/converter.h"
#include "zelk-search/veskanalysis/mapping.h"
#include "zelk-search/veskanalysis/unicode_analyzers.h"
#include "zelk-search/veskanalysis/vesk_tokenizer.h"

namespace zelk::veskanalysis {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Words = std::vector<std::string>;

// Offsets, positions and types are dropped, so comparisons made through this helper cover the
// words and their order alone.
Words Terms(const TokenStream& tokens) {
  Words out;
  for (const auto& t : tokens) out.push_back(t.Term);
  return out;
}

// The tokenizer the index uses for its text fields.
VeskCut IndexVesk(bool dictInit = false) {
  // With dictInit false the first argument is not read, and the dictionary stays empty.
  auto [tok, err] = NewVesk("embed, zh,", "", "search-hmm", "trim", false, dictInit);
  EXPECT_TRUE(err.has_value());
  // tok names a member of an unnamed pair, not a local variable, so a plain return would copy the
  // whole segmenter.
  return std::move(tok);
}

TEST(VeskAnalysisConverter, CleansBeforeConverting) {
  // The case with a NUL passes its length, 6 + 1 + 6 = 13 bytes, because a string built from the
  // bare literal would stop at the NUL.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"權力的遊戲", "权力的游戏"},
      {"Iron Man 2", "Iron Man 2"},
      {"權力\xff的遊戲", "权力\xEF\xBF\xBD的游戏"},                    // an invalid byte becomes U+FFFD
      {std::string("電影\0電視", 13), std::string("电影\0电视", 13)},  // text after a NUL is still converted
      {"", ""},
      // Text with no character the tables change skips the conversion; one
      // such character anywhere sends the whole text through it.
      {"权力的游戏 第1季", "权力的游戏 第1季"},
      {"权力的游戏 無間道", "权力的游戏 无间道"},
      {"乾隆", "乾隆"},  // a phrase entry keeps what its characters alone would change
  };
  for (const auto& c : cases) EXPECT_EQ(ToSimplified(c.in), c.want) << c.in;
}

TEST(VeskAnalysisTokenizer, EdgeCases) {
  const VeskCut vesk = IndexVesk();
  // The empty filter name matters: it lets the empty piece between two spaces reach the tokens.
  const Separator sep = NewSep(" ", "");
  struct Case {
    const char* name;
    // A reference, so both tokenizers must be declared before the table and outlive it.
    const Tokenizer& tok;
    std::string in;
    Words want;
  } cases[] = {
      {"empty vesk value", vesk, "", {}},
      {"empty sep value", sep, "", {}},
      {"sep splits at spaces", sep, "a b", {"a", "b"}},
      {"two separators give an empty piece", sep, "a  b", {"a", "", "b"}},
      {"sep without separator is one piece", sep, "ab", {"ab"}},
      {"traditional sep value is converted", sep, "權力 遊戲", {"权力", "游戏"}},
      // Original titles and people: file-name separators part words, accents fold.
      {"dotted vesk value", vesk, "The.Cherry_Orchard", {"the", "cherry", "orchard"}},
      {"accented vesk value", vesk, "Amélie Poulain", {"amelie", "poulain"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Terms(c.tok.Tokenize(c.in)), c.want) << c.name;
}

TEST(VeskAnalysisTokenizer, TraditionalTextGivesSimplifiedTermsAndOffsets) {
  const VeskCut vesk = IndexVesk();
  const TokenStream trad = vesk.Tokenize("權力的遊戲");
  const TokenStream simp = vesk.Tokenize("权力的游戏");
  // Equality covers whole tokens, so offsets and positions must agree as well as terms.
  EXPECT_EQ(trad, simp);
  // Without this check an empty stream would pass the loop below unnoticed.
  ASSERT_FALSE(trad.empty());
  const std::string converted = "权力的游戏";
  for (const auto& t : trad) {
    // Start and End are byte offsets into the converted text. Each of these characters takes 3
    // bytes, so a term of the first two would span 0 to 6.
    EXPECT_EQ(converted.substr(t.Start, t.End - t.Start), t.Term);
    EXPECT_EQ(t.Type, TokenType::Ideographic);
    EXPECT_FALSE(t.KeyWord);
  }
}

TEST(VeskAnalysisTokenizer, DictionaryOptions) {
  // dict_init false never looks at "dicts", so a missing file is no error.
  auto [off, offErr] = NewVesk("/nonexistent/dict.txt", "", "", "", false, false);
  EXPECT_TRUE(offErr.has_value());
  EXPECT_EQ(off.Seg().GetDictionary()->NumTokens(), 0);
  // The same path with dictInit true is really opened, and the failure comes back beside the
  // tokenizer.
  auto [on, onErr] = NewVesk("/nonexistent/dict.txt", "", "", "", false, true);
  EXPECT_FALSE(onErr.has_value());
  // "embed, zh," reads "zh," as dictionary content: no word.
  auto [embed, embedErr] = NewVesk("embed, zh,", "", "", "", false, true);
  EXPECT_TRUE(embedErr.has_value());
  EXPECT_EQ(embed.Seg().GetDictionary()->NumTokens(), 0);
  // A stop list that cannot be read is ignored.
  auto [stop, stopErr] = NewVesk("embed, zh,", "/nonexistent/stop.txt", "", "", false, true);
  EXPECT_TRUE(stopErr.has_value());
}

TEST(VeskAnalysisTokenizer, CutModesAndFilters) {
  auto make = [](std::string opt, std::string trim) { return NewVesk("embed, zh,", "", opt, trim, false, true).first; };
  const std::string text = "我爱北京天安门, iron man!";
  // Cut obeys its mode argument and not the stored opt. "bogus" matches no branch and falls
  // through to the plain cut, just as "" does.
  EXPECT_EQ(make("bogus", "").Cut(text, "bogus"), make("", "").Cut(text, ""));
  EXPECT_EQ(make("search-hmm", "").Cut(text, "search-hmm"), make("", "").Seg().CutSearch(text, true));
  // "html" cleans before the cut and ignores the mode.
  const VeskCut html = make("search-hmm", "html");
  EXPECT_EQ(html.Cut("<p>流浪地球</p>", "search-hmm"), html.Seg().CutTrimHtml("<p>流浪地球</p>"));
  // Tokenize reaches the same cleaner through Cut; the later filter step does not know "html" and
  // leaves the words alone.
  for (const auto& w : Terms(html.Tokenize("<p>流浪地球</p>"))) EXPECT_THAT(w, ::testing::Not(HasSubstr("<")));
  // An unknown filter leaves the words as they are; "trim" drops punctuation.
  const Words words = {"a", ",", " ", "b"};
  const VeskCut plain = make("", "");
  EXPECT_EQ(Trim(words, "bogus", plain.Seg()), words);
  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(Trim(words, "trim", plain.Seg()), (Words{"a", "b"}));
}

TEST(VeskAnalysisBuiltins, AnalyzersTable) {
  struct Case {
    const char* analyzer;
    std::string in;
    Words want;
  } cases[] = {
      {"cjk", "权力的游戏", {"权力", "力的", "的游", "游戏"}},
      {"cjk", "球", {"球"}},
      {"cjk", "第1季", {"第", "1", "季"}},
      {"cjk", "Ｉｒｏｎ Man ２", {"iron", "man", "2"}},
      {"cjk", "ｶﾞｯﾂ", {"ガッ", "ッツ"}},
      {"cjk", "流浪地球2 The Wandering", {"流浪", "浪地", "地球", "2", "the", "wandering"}},
      // Titles: "." and "_" part words, also between digits; other joiners stay.
      {"cjk", "don't stop 3.14 1,000", {"don't", "stop", "3", "14", "1,000"}},
      {"cjk",
       "Blade.Runner.2049.2017.1080p.WEB-DL.x264.mp4",
       {"blade", "runner", "2049", "2017", "1080p", "web", "dl", "x264", "mp4"}},
      {"cjk", "The_Cherry_Orchard_(1999)", {"the", "cherry", "orchard", "1999"}},
      {"cjk", "U.S.", {"u", "s"}},
      // Latin diacritics, ligatures and special letters fold; kana keep their marks.
      {"cjk", "Amélie ÆON Straße Øst ŁÓDŹ", {"amelie", "aeon", "strasse", "ost", "lodz"}},
      {"cjk", "Ame\u0301lie", {"amelie"}},
      {"cjk", "ガッツ Café", {"ガッ", "ッツ", "cafe"}},
      {"cjk", "Привет Ελλάδα и\u0306", {"привет", "ελλάδα", "и\u0306"}},
      {"standard", "The Iron-Man IS here", {"iron", "man", "here"}},
      {"standard", "qldyx", {"qldyx"}},
      {"standard", "don't 3.14 u.s Émile", {"don't", "3.14", "u.s", "emile"}},
      {"keyword", "Abc Def", {"Abc Def"}},
      {"keyword", "", {}},
  };
  Cache cache;
  for (const auto& c : cases) {
    // The test defines nothing beforehand, so these names must resolve as built-ins.
    auto a = cache.AnalyzerNamed(c.analyzer);
    ASSERT_TRUE(a.has_value()) << c.analyzer;
    EXPECT_EQ(Terms((*a)->Analyze(c.in)), c.want) << c.analyzer << " " << c.in;
  }
}

TEST(VeskAnalysisBuiltins, BigramPositionsAreConsecutive) {
  // The temporary Cache is destroyed at the end of this statement, so the analyzer must stay
  // usable without it.
  auto cjk = *Cache().AnalyzerNamed("cjk");
  const TokenStream t = cjk->Analyze("流浪地球 iron");
  // Three bigrams from four Han characters, then "iron" as the fourth token.
  ASSERT_EQ(t.size(), 4u);
  // Positions count from 1 and run on across the change of script, so "iron" has position 4.
  for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i].Position, static_cast<int>(i) + 1);
  EXPECT_EQ(t[0].Start, 0);
  EXPECT_EQ(t[0].End, 6);  // 流浪
}

TEST(VeskAnalysisRegistry, AnalyzerConfigurations) {
  Register();
  Cache cache;
  // No "sep" is given, so the constructor's default of one space applies.
  ASSERT_TRUE(cache.DefineTokenizer("s", {{"type", "sep"}}).has_value());
  struct Case {
    Config config;
    std::string wantError;  // empty: success
  } cases[] = {
      {{{"type", "vesk"}, {"tokenizer", "s"}}, ""},
      {{{"type", "sep"}, {"tokenizer", "s"}}, ""},
      {{{"type", "vesk"}, {"tokenizer", 7}}, "must have tokenizer"},
      {{{"type", "sep"}}, "must have tokenizer"},
      {{{"type", "vesk"}, {"tokenizer", "undefined"}}, "no tokenizer with name or type 'undefined' registered"},
      {{{"type", "nosuchtype"}, {"tokenizer", "s"}}, "no analyzer type 'nosuchtype' registered"},
  };
  for (const auto& c : cases) {
    // Every round defines the same name "a". The first two both succeed, so defining a name again
    // is accepted. The number 7 as tokenizer is treated like a missing one, and an unknown
    // analyzer type fails even though its tokenizer exists.
    auto s = cache.DefineAnalyzer("a", c.config);
    if (c.wantError.empty()) {
      EXPECT_TRUE(s.has_value()) << c.config.dump();
    } else {
      ASSERT_FALSE(s.has_value()) << c.config.dump();
      EXPECT_EQ(s.error().Text(), c.wantError);
    }
  }
  // A "sep" analyzer over the sep tokenizer splits at single spaces by default.
  ASSERT_TRUE(cache.DefineAnalyzer("a", {{"type", "sep"}, {"tokenizer", "s"}}).has_value());
  EXPECT_EQ(Terms((*cache.AnalyzerNamed("a"))->Analyze("x y")), (Words{"x", "y"}));
}

TEST(VeskAnalysisMapping, NewMappingAndJsonRoundTrip) {
  Option opt{.Index = "/x",
             .Dicts = "embed, zh,",
             .Stop = "",
             .Opt = "search-hmm",
             .Trim = "trim",
             .Alpha = false,
             .DictInit = false};
  auto m = NewMapping(opt);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  // This field departs from the defaults in both settings, so the round trip has something to
  // lose.
  m->AddField("id", {.Analyzer = "keyword", .IncludeInAll = false});
  EXPECT_EQ(m->DefaultAnalyzer(), "vesk");
  const nlohmann::json stored = m->ToJson();
  // The options must land in the stored tokenizer config, because a reloaded mapping has nothing
  // else to rebuild the tokenizer from.
  EXPECT_EQ(stored["analysis"]["tokenizers"][0]["config"]["opt"], "search-hmm");
  EXPECT_EQ(stored["analysis"]["tokenizers"][0]["config"]["dict_init"], false);

  // Dumping and parsing sends the mapping through real text, not just through a JSON object in
  // memory.
  auto back = IndexMapping::FromJson(nlohmann::json::parse(stored.dump()));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Serialising the reloaded mapping again must give the same JSON, which covers settings not
  // checked one by one below.
  EXPECT_EQ(back->ToJson(), stored);
  EXPECT_EQ(back->Field("id").Analyzer, "keyword");
  EXPECT_FALSE(back->Field("id").IncludeInAll);
  // "alias" was never added, so this reads the settings given to unknown fields.
  EXPECT_TRUE(back->Field("alias").IncludeInAll);  // dynamic
  auto a = back->FieldAnalyzer("alias");
  auto b = m->FieldAnalyzer("alias");
  ASSERT_TRUE(a && b);
  // Equal JSON does not prove equal behaviour, so the original and the reloaded analyzer are also
  // run on the same mixed text.
  EXPECT_EQ((*a)->Analyze("權力的遊戲, iron man"), (*b)->Analyze("權力的遊戲, iron man"));
  // "keyword" keeps the value as one term, with its space and capitals.
  EXPECT_EQ(Terms((*back->FieldAnalyzer("id"))->Analyze("G1 x")), Words{"G1 x"});
}

TEST(VeskAnalysisMapping, DictionaryFailureEndsNewMapping) {
  // A mapping is refused when its dictionary cannot be loaded, whereas NewVesk alone still returns
  // a tokenizer.
  auto m = NewMapping({.Dicts = "/nonexistent/dict.txt", .DictInit = true});
  EXPECT_FALSE(m.has_value());
  // An "analysis" object with nothing in it is refused too.
  EXPECT_FALSE(IndexMapping::FromJson(nlohmann::json::parse(R"({"analysis":{}})")).has_value());
}

TEST(VeskAnalysisConcurrency, SharedTokenizerGivesTheSameTokens) {
  auto m = NewMapping({.Dicts = "embed, zh,", .Opt = "search-hmm", .Trim = "trim", .DictInit = false});
  ASSERT_TRUE(m.has_value());
  auto vesk = *m->AnalyzerNamed("vesk");
  auto cjk = *m->AnalyzerNamed("cjk");
  const std::vector<std::string> inputs = {"權力的遊戲 第1季", "流浪地球2", "iron man", "復仇者聯盟"};
  std::vector<TokenStream> want;
  // The expected streams are computed on one thread before any other starts, and are only read
  // afterwards.
  for (const auto& in : inputs) want.push_back(vesk->Analyze(in));
  std::vector<std::thread> threads;
  // The threads share this counter, so it must be atomic.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    // The lambda captures by reference, so the threads must be joined before these locals go out
    // of scope.
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          // Four threads, 50 rounds and 4 inputs make 800 comparisons. The "cjk" analyzer runs
          // alongside, with its result discarded.
          if (vesk->Analyze(inputs[i]) != want[i]) ++mismatches;
          (void)cjk->Analyze(inputs[i]);
        }
      }
    });
  }
  // Joining first makes the count final, and destroying a thread that is still joinable would
  // terminate the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace zelk::veskanalysis
