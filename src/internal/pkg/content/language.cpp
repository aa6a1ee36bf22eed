// Language detection with CLD2.
// clang-format off
#include <cstdio>  // the CLD2 header uses FILE without including it
#include <cld2/public/compact_lang_det.h>
// clang-format on

#include <algorithm>
#include <array>
#include <climits>
#include <fstream>

#include "internal/pkg/content/content.h"

namespace zelk::content {

std::optional<LangInfo> GetLangInfo(std::string_view bytes) {
  const auto text = GetUtf8Content(bytes);
  if (!text) return std::nullopt;

  // The summary call, not CLD2::DetectLanguage: that one answers English for
  // an empty text. The input is valid UTF-8, as the decoders only write that.
  CLD2::Language top3[3];
  int percent3[3] = {0, 0, 0};
  int textBytes = 0;
  bool reliable = false;
  // CLD2 takes an int length; a longer text is cut at a character boundary.
  std::size_t length = std::min<std::size_t>(text->size(), INT_MAX);
  while (length < text->size() && length > 0 &&
         (static_cast<unsigned char>((*text)[length]) & 0xC0) == 0x80) {
    --length;
  }
  const CLD2::Language language = CLD2::ExtDetectLanguageSummary(
      text->data(), static_cast<int>(length), /*is_plain_text=*/true, top3, percent3, &textBytes, &reliable);

  LangInfo info;
  const std::string_view code = language == CLD2::UNKNOWN_LANGUAGE ? "und" : CLD2::LanguageCode(language);
  info.Tag = std::string(code);
  info.Lang = std::string(code.substr(0, code.find('-')));
  info.Probability = language == CLD2::UNKNOWN_LANGUAGE ? 0.0 : percent3[0] / 100.0;
  return info;
}

std::optional<LangInfo> GetLangInfoByPath(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  std::array<char, 64 * 1024> chunk;
  while (bytes.size() < kMaxLangBytes) {
    const std::size_t want = std::min(chunk.size(), kMaxLangBytes - bytes.size());
    in.read(chunk.data(), static_cast<std::streamsize>(want));
    if (in.bad()) return std::nullopt;  // a directory, an I/O error
    bytes.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    if (!in) break;  // end of file
  }
  return GetLangInfo(bytes);
}

}  // namespace zelk::content
