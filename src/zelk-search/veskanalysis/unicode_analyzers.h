// The built-in components every mapping knows by name:
//   tokenizers "unicode" (words: letter and digit runs; every Han, Hiragana,
//   Katakana and Hangul character alone), "unicode-titles" (the same, with
//   "." and "_" always parting words, as in file names) and "single" (the
//   whole value);
//   analyzers "keyword" (single), "standard" (unicode, lower case, Latin
//   folding, English stop words) and "cjk" (unicode-titles, width folding,
//   lower case, Latin folding, CJK bigrams).
//
// The "cjk" bigrams come without unigrams, except that a CJK character with
// no CJK neighbour is kept as a term of its own, so that one-character titles
// and the Han parts of "第1季" stay searchable.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zelk-search/veskanalysis/analysis.h"

namespace zelk::veskanalysis {

// Null when the name is not a built-in.
std::shared_ptr<const Tokenizer> BuiltinTokenizer(std::string_view name);
std::shared_ptr<const Analyzer> BuiltinAnalyzer(std::string_view name);

// Full-width ASCII to ASCII and half-width katakana to full-width (voiced
// marks joined to their kana); everything else unchanged.
std::string FoldWidth(std::string_view text);

// Latin letters without their diacritics, ligatures and special letters
// spelt in ASCII ("Amélie" -> "Amelie", "straße" -> "strasse", "Ø" -> "O");
// every other character unchanged. Searches fold their text the same way.
std::string FoldLatin(std::string_view text);

}  // namespace zelk::veskanalysis
