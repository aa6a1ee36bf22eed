/*
 * Cuts text into words and single CJK characters and normalises them into index terms. A built-in
 * analyzer passes the tokens of one tokenizer through a chain of filters; those that fold text
 * rewrite Term but leave Start and End pointing into the original text. The order of the chain
 * matters: stop words are matched after lower-casing, and bigrams are joined last, from finished
 * terms. The tokenizers, filters and analyzers are unchanged once built and are shared
 * process-wide, while the transliterator behind FoldLatin exists once per thread.
 */
#include "zelk-search/veskanalysis/unicode_analyzers.h"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <array>
#include <memory>
#include <unordered_set>

#include "zelk-search/zelk-vesk/hmm/utf8.h"
#include "zelk-search/zelk-vesk/vesk/segmenter.h"

namespace zelk::veskanalysis {
namespace {

using hmm::AppendRune;
using hmm::DecodeRune;

// Characters that each make a unit of their own and take part in bigrams.
bool IsCjkUnit(char32_t c) {
  // The two prolonged sound marks belong to the script "Common", so the script test below would
  // turn them away.
  if (c == 0x30FC || c == 0xFF70 || c == 0x3005) return true;  // prolonged sound marks, iteration mark
  UErrorCode err = U_ZERO_ERROR;
  UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &err);
  if (U_FAILURE(err)) return false;
  if (script != USCRIPT_HAN && script != USCRIPT_HIRAGANA && script != USCRIPT_KATAKANA &&
      script != USCRIPT_HANGUL)
    return false;
  // The letter numbers let in U+3007, the ideographic zero, which is not a letter; punctuation and
  // symbols of these scripts stay out.
  return u_isalpha(static_cast<UChar32>(c)) || u_charType(static_cast<UChar32>(c)) == U_LETTER_NUMBER;
}

// Voiced sound marks that belong to the kana before them.
bool IsKanaMark(char32_t c) { return c == 0x3099 || c == 0x309A || c == 0xFF9E || c == 0xFF9F; }

// Marks carry on a word that has begun: "e" followed by U+0301 stays in one token.
bool IsMark(char32_t c) {
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

bool IsDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

bool IsWordChar(char32_t c) {
  // Unreadable bytes decode to this value, so they part words and do not end up in terms.
  if (c == hmm::kRuneError) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || IsDigit(c) || c == '_' ||
         u_charType(static_cast<UChar32>(c)) == U_LETTER_NUMBER;
}

bool IsMidLetter(char32_t c) { return c == '.' || c == '\'' || c == 0x2019; }
bool IsMidNum(char32_t c) { return c == '.' || c == ','; }

// Words of text. For titles ("titles" true) "." and "_" part words wherever
// they stand: file names keep their words apart with them
// ("Blade.Runner.2049.2017", "The_Cherry_Orchard"), so a title read the
// ordinary way would be one long word that no typed word finds.
class UnicodeTokenizer final : public Tokenizer {
 public:
  explicit UnicodeTokenizer(bool titles) : titles_(titles) {}

  TokenStream Tokenize(std::string_view in) const override {
    TokenStream out;
    // Counts tokens, not characters: the first token gets 1, and skipped separators leave no gap.
    int position = 0;
    auto emit = [&](std::size_t start, std::size_t end, TokenType type) {
      out.push_back({static_cast<int>(start), static_cast<int>(end), std::string(in.substr(start, end - start)),
                     ++position, type, false});
    };
    std::size_t i = 0;
    while (i < in.size()) {
      auto r = DecodeRune(in, i);
      if (IsCjkUnit(r.cp)) {
        // A voicing mark joins the token of its kana, so that WidthFilter, which sees one term at
        // a time, can merge the two.
        std::size_t end = i + r.len;
        while (end < in.size()) {
          auto next = DecodeRune(in, end);
          if (!IsKanaMark(next.cp)) break;
          end += next.len;
        }
        emit(i, end, TokenType::Ideographic);
        i = end;
        continue;
      }
      if (!IsWordIn(r.cp)) {
        i += r.len;
        continue;
      }
      std::size_t start = i, end = i + r.len;
      bool allDigits = IsDigit(r.cp);
      char32_t last = r.cp;
      while (end < in.size()) {
        auto next = DecodeRune(in, end);
        // Tested before the word test, because CJK letters are alphabetic too and would otherwise
        // be drawn into a Latin word.
        if (IsCjkUnit(next.cp)) break;
        if (IsWordIn(next.cp) || IsMark(next.cp)) {
          allDigits = allDigits && IsDigit(next.cp);
          last = next.cp;
          end += next.len;
          continue;
        }
        // A joiner counts only between two word characters ("don't", "u.s", "3.14", "1,000").
        if (end + next.len < in.size()) {
          auto after = DecodeRune(in, end + next.len);
          // Titles refuse "." even between digits, so "3.14" gives "3" and "14" there, while
          // "don't" and "1,000" still hold together.
          if (!IsCjkUnit(after.cp) && IsWordIn(after.cp) && !(titles_ && next.cp == '.')) {
            bool digits = IsDigit(last) && IsDigit(after.cp);
            // Between two digits "." and "," join; otherwise "." and the apostrophes do. So
            // "1,000" is one word, but "a,b" and "1'000" are two each.
            if (digits ? IsMidNum(next.cp) : IsMidLetter(next.cp)) {
              // Takes the joiner and the character after it in one step. The joiner is left out of
              // allDigits, so "3.14" is still Numeric.
              end += next.len + after.len;
              allDigits = allDigits && IsDigit(after.cp);
              last = after.cp;
              continue;
            }
          }
        }
        break;
      }
      emit(start, end, allDigits ? TokenType::Numeric : TokenType::AlphaNumeric);
      i = end;
    }
    return out;
  }

 private:
  bool IsWordIn(char32_t c) const { return IsWordChar(c) && !(titles_ && c == '_'); }

  bool titles_;
};

class SingleTokenizer final : public Tokenizer {
 public:
  TokenStream Tokenize(std::string_view in) const override {
    // Empty text gives no token at all, not one with an empty term.
    if (in.empty()) return {};
    return {{0, static_cast<int>(in.size()), std::string(in), 1, TokenType::AlphaNumeric, false}};
  }
};

class LowerCaseFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream tokens) const override {
    // The new term may differ in byte length from End - Start, so the offsets can't be used to
    // measure it.
    for (auto& t : tokens) t.Term = vesk::ToLower(t.Term);
    return tokens;
  }
};

class WidthFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream tokens) const override {
    for (auto& t : tokens) t.Term = FoldWidth(t.Term);
    return tokens;
  }
};

class LatinFoldFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream tokens) const override {
    for (auto& t : tokens) t.Term = FoldLatin(t.Term);
    return tokens;
  }
};

// Adjacent CJK units become overlapping bigrams; a lone unit stays as it is.
class BigramFilter final : public TokenFilter {
 public:
  // A run of n units gives n - 1 bigrams: three characters at bytes 0-3, 3-6 and 6-9 become two
  // tokens, 0-6 and 3-9.
  TokenStream Filter(TokenStream tokens) const override {
    TokenStream out;
    out.reserve(tokens.size());
    std::size_t i = 0;
    while (i < tokens.size()) {
      if (tokens[i].Type != TokenType::Ideographic) {
        out.push_back(std::move(tokens[i++]));
        continue;
      }
      // A run goes on while a unit starts where the one before it ended, so characters parted by a
      // space or punctuation make no bigram.
      std::size_t j = i + 1;
      while (j < tokens.size() && tokens[j].Type == TokenType::Ideographic && tokens[j].Start == tokens[j - 1].End) ++j;
      if (j - i == 1) {
        out.push_back(std::move(tokens[i]));
      } else {
        for (std::size_t k = i; k + 1 < j; ++k) {
          // The terms are copied, not moved, because a middle unit is used twice. Position 0 is a
          // placeholder until the renumbering below.
          out.push_back({tokens[k].Start, tokens[k + 1].End, tokens[k].Term + tokens[k + 1].Term, 0,
                         TokenType::Ideographic, false});
        }
      }
      i = j;
    }
    // Bigrams change the number of tokens, so positions are given out afresh from 1.
    int position = 0;
    for (auto& t : out) t.Position = ++position;
    return out;
  }
};

class StopFilter final : public TokenFilter {
 public:
  explicit StopFilter(std::unordered_set<std::string_view> words) : words_(std::move(words)) {}
  TokenStream Filter(TokenStream tokens) const override {
    // Compares exact bytes, so the terms must be lower case already. Positions are kept: "the cat"
    // leaves "cat" at position 2.
    std::erase_if(tokens, [&](const Token& t) { return words_.contains(t.Term); });
    return tokens;
  }

 private:
  // Views only: the words must outlive the filter, as the string literals of kEnglishStop do.
  std::unordered_set<std::string_view> words_;
};

// The short classic English list: titles and pinyin initials lose as few
// terms as possible.
constexpr std::array<std::string_view, 33> kEnglishStop = {
    "a",    "an",   "and",   "are",  "as",    "at",   "be",   "but",  "by",   "for",  "if",
    "in",   "into", "is",    "it",   "no",    "not",  "of",   "on",   "or",   "such", "that",
    "the",  "their", "then", "there", "these", "they", "this", "to",   "was",  "will", "with"};

// Half-width katakana U+FF65..U+FF9D as full-width code points.
constexpr std::array<char16_t, 57> kHalfKana = {
    0x30FB, 0x30F2, 0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9, 0x30E3, 0x30E5, 0x30E7, 0x30C3, 0x30FC,
    0x30A2, 0x30A4, 0x30A6, 0x30A8, 0x30AA, 0x30AB, 0x30AD, 0x30AF, 0x30B1, 0x30B3, 0x30B5, 0x30B7,
    0x30B9, 0x30BB, 0x30BD, 0x30BF, 0x30C1, 0x30C4, 0x30C6, 0x30C8, 0x30CA, 0x30CB, 0x30CC, 0x30CD,
    0x30CE, 0x30CF, 0x30D2, 0x30D5, 0x30D8, 0x30DB, 0x30DE, 0x30DF, 0x30E0, 0x30E1, 0x30E2, 0x30E4,
    0x30E6, 0x30E8, 0x30E9, 0x30EA, 0x30EB, 0x30EC, 0x30ED, 0x30EF, 0x30F3};

// True for full-width katakana with a voiced form. The plain kana sit on odd code points from
// U+30AB to U+30C1; after the small tsu at U+30C3 they are the even ones U+30C4, U+30C6 and
// U+30C8. From U+30CF they come in threes: plain, voiced, semi-voiced.
bool TakesVoicedMark(char32_t c) {
  return (c >= 0x30AB && c <= 0x30C2 && (c % 2) == 1) || c == 0x30C4 || c == 0x30C6 || c == 0x30C8 ||
         (c >= 0x30CF && c <= 0x30DB && (c - 0x30CF) % 3 == 0) || c == 0x30A6;
}
bool TakesSemiVoicedMark(char32_t c) { return c >= 0x30CF && c <= 0x30DB && (c - 0x30CF) % 3 == 0; }

// Latin letters with diacritics, ligatures and the combining marks that may
// follow a letter; the text needs the transliterator only when it holds one.
bool NeedsLatinFold(std::string_view text) {
  // Stops at the first character that needs folding; ASCII bytes are passed over without decoding.
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    auto r = DecodeRune(text, i);
    i += r.len;
    if (r.cp == hmm::kRuneError) continue;
    if (r.cp >= 0x300 && r.cp <= 0x36F) return true;
    UErrorCode err = U_ZERO_ERROR;
    if (uscript_getScript(static_cast<UChar32>(r.cp), &err) == USCRIPT_LATIN && U_SUCCESS(err)) return true;
  }
  return false;
}

}  // namespace

std::string FoldLatin(std::string_view text) {
  if (!NeedsLatinFold(text)) return std::string(text);
  // Transliterators are not safe to share: one per thread. Only Latin
  // letters and the diacritics that may follow them are touched, so kana with
  // their voicing marks and other scripts with theirs stay as they are.
  thread_local const std::unique_ptr<icu::Transliterator> fold = [] {
    UErrorCode status = U_ZERO_ERROR;
    // NFC goes first so that a letter with a separate mark becomes one letter that Latin-ASCII can
    // replace: "e" and U+0301 become U+00E9, then "e".
    std::unique_ptr<icu::Transliterator> t(
        icu::Transliterator::createInstance("[[:Latin:][\\u0300-\\u036F]] NFC; Latin-ASCII", UTRANS_FORWARD, status));
    // A failure is kept as null for the life of the thread; there is no second try, and the text
    // is then returned unfolded.
    return U_SUCCESS(status) ? std::move(t) : nullptr;
  }();
  if (!fold) return std::string(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  fold->transliterate(u);
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string FoldWidth(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The character written last and its byte offset in out, so that a sound mark can go back and
  // replace it.
  char32_t prev = 0;
  std::size_t prevAt = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto r = DecodeRune(text, i);
    if (r.cp == hmm::kRuneError) {  // keep bytes we cannot read as they are
      out.append(text.substr(i, r.len));
      i += r.len;
      // Keeps a later sound mark from joining a kana across the unreadable bytes.
      prev = 0;
      continue;
    }
    char32_t c = r.cp;
    if (c >= 0xFF01 && c <= 0xFF5E) {
      // Full-width forms lie at a fixed distance from ASCII: U+FF21 - 0xFEE0 = U+0041, "A".
      c -= 0xFEE0;
    } else if (c >= 0xFF65 && c <= 0xFF9D) {
      // U+FF76 gives index 17, which holds U+30AB. The range has 57 code points, as many as the
      // table.
      c = kHalfKana[c - 0xFF65];
    } else if (c == 0xFF9E || c == 0xFF9F) {
      bool voiced = c == 0xFF9E;
      if (voiced ? TakesVoicedMark(prev) : TakesSemiVoicedMark(prev)) {
        // The voiced form is one code point on and the semi-voiced two: U+30CF becomes U+30D0 or
        // U+30D1. U+30A6 is the exception, its voiced form being U+30F4.
        char32_t joined = prev == 0x30A6 ? 0x30F4 : prev + (voiced ? 1 : 2);
        out.resize(prevAt);
        AppendRune(out, joined);
        // A joined kana takes no further mark, so a second one is written out separately.
        prev = joined;
        i += r.len;
        continue;
      }
      // A mark with nothing to join is kept as the combining form.
      c = voiced ? 0x3099 : 0x309A;
    }
    prevAt = out.size();
    AppendRune(out, c);
    prev = c;
    i += r.len;
  }
  return out;
}

// Hands out shared instances; null for an unknown name, which lets Cache report the error.
std::shared_ptr<const Tokenizer> BuiltinTokenizer(std::string_view name) {
  static const auto unicode = std::make_shared<const UnicodeTokenizer>(false);
  static const auto titles = std::make_shared<const UnicodeTokenizer>(true);
  static const auto single = std::make_shared<const SingleTokenizer>();
  if (name == "unicode") return unicode;
  if (name == "unicode-titles") return titles;
  if (name == "single") return single;
  return nullptr;
}

std::shared_ptr<const Analyzer> BuiltinAnalyzer(std::string_view name) {
  static const auto lower = std::make_shared<const LowerCaseFilter>();
  static const auto latin = std::make_shared<const LatinFoldFilter>();
  // No filters: the whole text is one term, with its case and width kept.
  static const auto keyword = std::make_shared<const Analyzer>(BuiltinTokenizer("single"));
  // The stop filter comes last because its list is lower-case ASCII: "The" has to become "the"
  // before it can be dropped.
  static const auto standard = std::make_shared<const Analyzer>(
      BuiltinTokenizer("unicode"), std::vector<std::shared_ptr<const TokenFilter>>{
                                       lower, latin,
                                       std::make_shared<const StopFilter>(std::unordered_set<std::string_view>(
                                           kEnglishStop.begin(), kEnglishStop.end()))});
  // Width folding comes first, so a full-width "A" is plain ASCII before the later filters see it.
  // There is no stop filter, so a title's "the" stays searchable.
  static const auto cjk = std::make_shared<const Analyzer>(
      BuiltinTokenizer("unicode-titles"),
      std::vector<std::shared_ptr<const TokenFilter>>{std::make_shared<const WidthFilter>(), lower, latin,
                                                      std::make_shared<const BigramFilter>()});
  if (name == "keyword") return keyword;
  if (name == "standard") return standard;
  if (name == "cjk") return cjk;
  return nullptr;
}

}  // namespace zelk::veskanalysis
