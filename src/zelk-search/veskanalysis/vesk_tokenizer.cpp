/*
 * Both tokenizers first rewrite the input to simplified characters, cut that text into words,
 * filter the words, and hand words and text to the segmenter, which supplies offsets and
 * positions. Offsets therefore refer to the rewritten text and not to the caller's input. The
 * builder functions assemble a segmenter with its dictionary and move it into the tokenizer. The
 * constructors at the end read their settings from a JSON config, replace absent or wrongly typed
 * values by defaults, and turn a dictionary error into a failed construction.
 */
#include "zelk-search/veskanalysis/vesk_tokenizer.h"

#include "zelk-search/veskanalysis/converter.h"
#include "zelk-search/veskanalysis/unicode_analyzers.h"
#include "zelk-search/zelk-vesk/vesk/dictionary.h"

namespace zelk::veskanalysis {
namespace {

// Removes the first "embed, " of a selector, as the embed loaders expect.
std::string WithoutEmbed(std::string_view text) {
  // "embed, zh," becomes "zh,", since "embed, " is 7 bytes long. A bare "embed" has no match and
  // passes through unchanged.
  std::string s(text);
  if (auto at = s.find("embed, "); at != std::string::npos) s.erase(at, 7);
  return s;
}

// The words must come from this same text, because the segmenter places them in it. Latin words
// are marked Ideographic as well.
TokenStream ToTokens(const vesk::Segmenter& seg, const std::vector<std::string>& words, const std::string& text) {
  TokenStream out;
  if (words.empty()) return out;
  auto analysed = seg.Analyze(words, std::string_view(text));
  out.reserve(analysed.size());
  for (auto& a : analysed) {
    out.push_back({a.Start, a.End, std::move(a.Text), a.Position, TokenType::Ideographic, false});
  }
  return out;
}

// A value of the wrong type counts as absent: {"opt": 7} yields the fallback and no error.
std::string TextOr(const Config& config, const char* key, std::string fallback) {
  if (config.is_object()) {
    auto it = config.find(key);
    if (it != config.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

bool BoolOr(const Config& config, const char* key, bool fallback) {
  if (config.is_object()) {
    auto it = config.find(key);
    if (it != config.end() && it->is_boolean()) return it->get<bool>();
  }
  return fallback;
}

}  // namespace

std::vector<std::string> Trim(const std::vector<std::string>& words, std::string_view filter,
                              const vesk::Segmenter& seg) {
  if (filter == "symbol") return seg.TrimSymbol(words);
  if (filter == "punct") return seg.TrimPunct(words);
  if (filter == "trim") return seg.Trim(words);
  // "html" and "url" also end here, since those two have already done their work in VeskCut::Cut.
  return words;
}

std::vector<std::string> VeskCut::Cut(std::string_view text, std::string_view mode) const {
  if (trim_ == "html") return seg_.CutTrimHtml(text);
  if (trim_ == "url") return seg_.CutUrl(text);
  if (mode == "search-hmm") return seg_.CutSearch(text, true);
  if (mode == "search") return seg_.CutSearch(text);
  if (mode == "search-dag") return seg_.CutSearch(text, false);
  if (mode == "all") return seg_.cutAll(text);
  if (mode == "hmm") return seg_.Cut(text, true);
  if (mode == "dag") return seg_.Cut(text, false);
  // An empty or unknown mode ends here, with the HMM argument left to the segmenter's default.
  return seg_.Cut(text);
}

std::vector<std::string> VeskCut::Trim(const std::vector<std::string>& words) const {
  return veskanalysis::Trim(words, trim_, seg_);
}

TokenStream VeskCut::Tokenize(std::string_view input) const {
  if (input.empty()) return {};
  // Words are cut and lower-cased without their Latin diacritics, as titles
  // are, so that "Amelie" finds "Amélie" and an accent does not cut a word
  // in three.
  const std::string text = FoldLatin(ToSimplified(input));
  // Cutting and analysis share one string, so the offsets fit the folded form: "Amélie" is 7 bytes
  // on input but "Amelie" has 6.
  return ToTokens(seg_, Trim(Cut(text, opt_)), text);
}

std::vector<std::string> Separator::Trim(const std::vector<std::string>& words) const {
  return veskanalysis::Trim(words, trim_, seg_);
}

TokenStream Separator::Tokenize(std::string_view input) const {
  if (input.empty()) return {};
  // Unlike VeskCut, this path does not fold Latin letters.
  const std::string text = ToSimplified(input);
  std::vector<std::string> pieces;
  if (sep_.empty()) {
    pieces.push_back(text);  // an empty separator cannot split anything
  } else {
    // For "a  b" and a one-space separator, at runs 0, 2, 3 and gives "a", "" and "b". A trailing
    // separator likewise adds an empty last piece.
    for (std::size_t at = 0;;) {
      std::size_t p = text.find(sep_, at);
      pieces.push_back(text.substr(at, p == std::string::npos ? std::string::npos : p - at));
      if (p == std::string::npos) break;
      at = p + sep_.size();
    }
  }
  return ToTokens(seg_, Trim(pieces), text);
}

std::pair<VeskCut, Status> NewVesk(std::string_view dicts, std::string_view stop, std::string opt, std::string trim,
                                   bool alpha, bool dictInit) {
  vesk::Segmenter seg;
  seg.SkipLog = true;
  if (alpha) seg.AlphaNum = true;
  Status err;
  if (dictInit) {
    // Empty dicts means the "zh" dictionary; "embed" anywhere in the string selects the embedded
    // loader instead.
    std::string d = dicts.empty() ? std::string("zh") : std::string(dicts);
    if (d.find("embed") != std::string::npos) {
      err = seg.LoadDictEmbed(WithoutEmbed(d));
    } else {
      err = seg.LoadDict(d);
    }
  } else {
    err = seg.LoadDictEmbed(std::string_view("embed"));
  }
  if (!stop.empty()) {
    // Stop lists are optional: a list that cannot be read leaves none.
    if (stop.find("embed") != std::string_view::npos) {
      (void)seg.LoadStopEmbed(WithoutEmbed(stop));
    } else {
      (void)seg.LoadStop(stop);
    }
  }
  return {VeskCut(std::move(seg), std::move(opt), std::move(trim)), std::move(err)};
}

Separator NewSep(std::string sep, std::string trim) {
  vesk::Segmenter seg;
  // The pieces come from the split, so the dictionary stays empty; the segmenter is still needed
  // for the filters and for the offsets.
  seg.Dict = std::make_shared<vesk::Dictionary>();
  seg.Init();
  return Separator(std::move(seg), std::move(sep), std::move(trim));
}

Expected<std::shared_ptr<const Tokenizer>> tokenizerConstructor(const Config& config, const Cache&) {
  auto [tok, err] = NewVesk(TextOr(config, "dicts", ""), TextOr(config, "stop", ""), TextOr(config, "opt", ""),
                            TextOr(config, "trim", ""), BoolOr(config, "alpha", false),
                            BoolOr(config, "dict_init", true));
  // NewVesk hands back a tokenizer even after a failed load; here the error wins and that
  // tokenizer is dropped.
  if (!err) return std::unexpected(err.error());
  return std::make_shared<const VeskCut>(std::move(tok));
}

Expected<std::shared_ptr<const Tokenizer>> tokenizerConstructor2(const Config& config, const Cache&) {
  // Only an absent or non-string "sep" becomes a space; an explicit "" is kept and leaves the text
  // in one piece.
  return std::make_shared<const Separator>(NewSep(TextOr(config, "sep", " "), TextOr(config, "trim", "")));
}

Expected<std::shared_ptr<const Analyzer>> NewAnalyzer(const Config& config, const Cache& cache) {
  auto it = config.is_object() ? config.find("tokenizer") : config.end();
  if (!config.is_object() || it == config.end() || !it->is_string()) return Fail("must have tokenizer");
  auto tokenizer = cache.TokenizerNamed(it->get<std::string>());
  // An unknown tokenizer name is reported with the cache's own error, passed on unchanged.
  if (!tokenizer) return std::unexpected(tokenizer.error());
  return std::make_shared<const Analyzer>(std::move(*tokenizer));
}

void Register() {
  LoadConverter();
}

}  // namespace zelk::veskanalysis
