// Text of an undeclared character set (in practice a subtitle file) turned
// into UTF-8, and the language it is written in.
//
// Every function is thread-safe and keeps no state between calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "infra/errors/errors.h"

namespace zelk::content {

// How the text must begin for a decoder.
enum class BomRule {
  Keep,     // a leading byte-order mark is decoded like any character (UTF-8)
  Require,  // the text must start with the decoder's byte-order mark, which is removed (UTF-16)
  Strip,    // a leading byte-order mark is removed when present (UTF-32)
};

// A decoder for one character set.
struct Decoder {
  std::string Converter;  // the conversion library's name for the set
  BomRule Bom = BomRule::Keep;
  std::string BomBytes;  // the mark for Require and Strip
  friend bool operator==(const Decoder&, const Decoder&) = default;
};

// The decoder of a charset label as the detector names it, compared without
// regard to case: GBK, Big5, UTF-8, EUC-KR, GB2312 (decoded as GBK), GB-18030
// (also spelt GB18030), UTF-16BE, UTF-16LE, Shift_JIS, ISO-8859-1 and
// Windows-1252, and any other label the conversion library can decode
// (KOI8-R, EUC-JP, windows-1251, ...). None for a label nothing decodes.
std::optional<Decoder> GetEncoding(std::string_view label);

// Decodes the whole input in one pass. Byte sequences that are invalid in the
// set become U+FFFD. Fails when the decoder's byte-order-mark rule is broken
// (UTF-16 without its mark) or the input is beyond the library's 2 GiB limit.
Expected<std::string> TransformBytes(std::string_view bytes, const Decoder& decoder);

// The input converted to UTF-8 from the character set the detector ranks
// first. Fails when nothing is detected, when the detected set has no decoder,
// or when decoding fails; never answers an empty text for a non-empty input.
// An empty input is an empty text.
Expected<std::string> GetUtf8Content(std::string_view bytes);

// The detected language of a text.
struct LangInfo {
  std::string Lang;          // ISO 639-1 code ("zh", "en"), or "und" when undetermined
  double Probability = 0.0;  // share of the text in that language, 0..1
  std::string Tag;           // the detector's tag: "zh", "zh-Hant", "en", "und"
  friend bool operator==(const LangInfo&, const LangInfo&) = default;
};

// The language of a text in any character set; none when it cannot be
// converted to UTF-8. An empty text gives "und".
std::optional<LangInfo> GetLangInfo(std::string_view bytes);

// GetLangInfo of a file's content; none when the file cannot be read. Only
// the first kMaxLangBytes are read: that is plenty to tell a language, and a
// large file mis-named as a subtitle must not be loaded whole.
inline constexpr std::size_t kMaxLangBytes = 32u << 20;
std::optional<LangInfo> GetLangInfoByPath(const std::string& path);

}  // namespace zelk::content
