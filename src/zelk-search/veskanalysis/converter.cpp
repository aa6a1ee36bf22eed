#include "zelk-search/veskanalysis/converter.h"

#include <opencc/SimpleConverter.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "zelk-search/zelk-vesk/hmm/utf8.h"

namespace zelk::veskanalysis {
namespace {

struct Holder {
  std::once_flag once;
  std::unique_ptr<const opencc::SimpleConverter> converter;  // set once, then only read
};

Holder& TheHolder() {
  static Holder holder;
  return holder;
}

const opencc::SimpleConverter* Converter() {
  Holder& h = TheHolder();
  std::call_once(h.once, [&] {
    try {
      h.converter = std::make_unique<const opencc::SimpleConverter>("t2s.json");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "traditional-to-simplified tables not loaded: %s\n", e.what());
    }
  });
  return h.converter.get();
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

bool LoadConverter() { return Converter() != nullptr; }

std::string ToSimplified(std::string_view text) {
  std::string clean = CleanUtf8(text);
  // Nothing to convert in plain ASCII; this keeps ids and Latin titles cheap.
  if (IsAscii(clean)) return clean;
  const opencc::SimpleConverter* conv = Converter();
  if (conv == nullptr) return clean;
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
