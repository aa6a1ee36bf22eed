#include "zelk-search/veskanalysis/converter.h"

#include <opencc/Config.hpp>
#include <opencc/Conversion.hpp>
#include <opencc/ConversionChain.hpp>
#include <opencc/Converter.hpp>
#include <opencc/Dict.hpp>
#include <opencc/DictEntry.hpp>
#include <opencc/Lexicon.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "zelk-search/zelk-vesk/hmm/utf8.h"

namespace zelk::veskanalysis {
namespace {

struct Holder {
  std::once_flag once;
  // Set once, then only read.
  opencc::ConverterPtr converter;
  // The code points that occur in a table entry that changes its text. A
  // text with none of them comes out of the conversion as it went in, so
  // it need not go through it; most titles are like that.
  std::vector<bool> changing;  // indexed by code point
};

Holder& TheHolder() {
  // Process-wide: loaded data (the conversion tables), read once from their files and never changed.
  static Holder holder;
  return holder;
}

std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const hmm::Rune r = hmm::DecodeRune(s, i);
    out.push_back(r.cp);
    i += r.len;
  }
  return out;
}

// Marks, for each entry that changes its text, the characters it changes
// (all of them when the lengths differ): a text holding none of them can
// match no such entry.
void MarkChanging(Holder& h, const opencc::Lexicon& lexicon) {
  auto mark = [&](char32_t cp) {
    if (cp >= h.changing.size()) h.changing.resize(cp + 1);
    h.changing[cp] = true;
  };
  for (const auto& entry : lexicon) {
    const std::vector<char32_t> key = CodePoints(entry->Key());
    const std::vector<char32_t> value = CodePoints(entry->GetDefault());
    if (key.size() != value.size()) {
      for (char32_t cp : key) mark(cp);
      continue;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (key[i] != value[i]) mark(key[i]);
    }
  }
}

const Holder* Loaded() {
  Holder& h = TheHolder();
  std::call_once(h.once, [&] {
    try {
      opencc::Config config;
      h.converter = config.NewFromFile("t2s.json");
      for (const auto& conversion : h.converter->GetConversionChain()->GetConversions()) {
        MarkChanging(h, *conversion->GetDict()->GetLexicon());
      }
    } catch (const std::exception& e) {
      h.converter.reset();
      std::fprintf(stderr, "traditional-to-simplified tables not loaded: %s\n", e.what());
    }
  });
  return h.converter ? &h : nullptr;
}

bool NothingToConvert(const Holder& h, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const hmm::Rune r = hmm::DecodeRune(s, i);
    if (r.cp < h.changing.size() && h.changing[r.cp]) return false;
    i += r.len;
  }
  return true;
}

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::string CleanUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto r = hmm::DecodeRune(text, i);
    if (r.cp == hmm::kRuneError && r.len == 1 && text.compare(i, 3, "\xEF\xBF\xBD") != 0) {
      hmm::AppendRune(out, hmm::kRuneError);
    } else {
      out.append(text.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

bool LoadConverter() {
  return Loaded() != nullptr;
}

std::string ToSimplified(std::string_view text) {
  std::string clean = CleanUtf8(text);
  // Nothing to convert in plain ASCII; this keeps ids and Latin titles cheap.
  if (IsAscii(clean)) return clean;
  const Holder* h = Loaded();
  if (h == nullptr || NothingToConvert(*h, clean)) return clean;
  const opencc::Converter* conv = h->converter.get();
  std::string out;
  out.reserve(clean.size());
  std::string_view rest = clean;
  while (true) {
    std::size_t nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    if (!piece.empty()) {
      try {
        out += conv->Convert(std::string(piece));
      } catch (const std::exception&) {
        out.append(piece);
      }
    }
    if (nul == std::string_view::npos) break;
    out.push_back('\0');
    rest.remove_prefix(nul + 1);
  }
  return out;
}

}  // namespace zelk::veskanalysis
