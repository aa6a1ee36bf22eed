// The "vesk" and "sep" tokenizers: traditional-to-simplified conversion, then
// a cut into words (the segmenter's cut modes, or a split at a separator), a
// token filter, and the segmenter's analysis for offsets and positions.
//
// Thread safety: after construction a tokenizer is only read; Tokenize may run
// on any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk-search/veskanalysis/analysis.h"
#include "zelk-search/zelk-vesk/vesk/segmenter.h"

namespace zelk::veskanalysis {

class VeskCut final : public Tokenizer {
 public:
  VeskCut(vesk::Segmenter seg, std::string opt, std::string trim)
      : seg_(std::move(seg)), opt_(std::move(opt)), trim_(std::move(trim)) {}

  TokenStream Tokenize(std::string_view input) const override;
  // Words of text by the cut mode; the "html" and "url" cleaners take
  // precedence over any mode.
  std::vector<std::string> Cut(std::string_view text, std::string_view mode) const;
  std::vector<std::string> Trim(const std::vector<std::string>& words) const;

  const vesk::Segmenter& Seg() const { return seg_; }
  const std::string& Opt() const { return opt_; }
  const std::string& TrimName() const { return trim_; }

 private:
  vesk::Segmenter seg_;
  std::string opt_;
  std::string trim_;
};

class Separator final : public Tokenizer {
 public:
  Separator(vesk::Segmenter seg, std::string sep, std::string trim)
      : seg_(std::move(seg)), sep_(std::move(sep)), trim_(std::move(trim)) {}

  TokenStream Tokenize(std::string_view input) const override;
  std::vector<std::string> Trim(const std::vector<std::string>& words) const;

 private:
  vesk::Segmenter seg_;
  std::string sep_;
  std::string trim_;
};

// The tokenizer and the error of its dictionary load (success when the load
// succeeded; the tokenizer is usable either way).
std::pair<VeskCut, Status> NewVesk(std::string_view dicts, std::string_view stop, std::string opt, std::string trim,
                                   bool alpha, bool dictInit);
Separator NewSep(std::string sep, std::string trim);

// "symbol", "punct" and "trim" select the segmenter's filters; any other name
// leaves the words unchanged.
std::vector<std::string> Trim(const std::vector<std::string>& words, std::string_view filter,
                              const vesk::Segmenter& seg);

// Component constructors as the registry calls them.
Expected<std::shared_ptr<const Tokenizer>> tokenizerConstructor(const Config& config, const Cache& cache);
Expected<std::shared_ptr<const Tokenizer>> tokenizerConstructor2(const Config& config, const Cache& cache);
// An analyzer made of the tokenizer named by config["tokenizer"] alone.
Expected<std::shared_ptr<const Analyzer>> NewAnalyzer(const Config& config, const Cache& cache);

}  // namespace zelk::veskanalysis
