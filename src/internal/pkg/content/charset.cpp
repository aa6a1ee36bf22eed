// Charset detection and decoding with ICU.
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucsdet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <memory>

#include "infra/textx/textx.h"
#include "internal/pkg/content/content.h"

namespace zelk::content {
namespace {

struct KnownLabel {
  std::string_view label;
  std::string_view converter;
  BomRule bom;
  // The table's marks use the sv suffix to keep their zero bytes: a plain literal for the UTF-32BE
  // mark would end at its first zero, with length 0 instead of 4.
  std::string_view bomBytes;
};

using namespace std::string_view_literals;

// The sets subtitles come in. GB2312 text is the EUC form, which GBK
// contains; ICU's detector spells GB 18030 without the hyphen.
constexpr std::array kKnownLabels = {
    KnownLabel{"GBK", "GBK", BomRule::Keep, ""},
    KnownLabel{"Big5", "Big5", BomRule::Keep, ""},
    KnownLabel{"UTF-8", "UTF-8", BomRule::Keep, ""},
    KnownLabel{"EUC-KR", "EUC-KR", BomRule::Keep, ""},
    KnownLabel{"GB2312", "GBK", BomRule::Keep, ""},
    KnownLabel{"GB-18030", "GB18030", BomRule::Keep, ""},
    KnownLabel{"GB18030", "GB18030", BomRule::Keep, ""},
    KnownLabel{"UTF-16BE", "UTF-16BE", BomRule::Require, "\xFE\xFF"sv},
    KnownLabel{"UTF-16LE", "UTF-16LE", BomRule::Require, "\xFF\xFE"sv},
    KnownLabel{"Shift_JIS", "Shift_JIS", BomRule::Keep, ""},
    KnownLabel{"ISO-8859-1", "ISO-8859-1", BomRule::Keep, ""},
    KnownLabel{"Windows-1252", "windows-1252", BomRule::Keep, ""},
    // Not among the usual sets, but the detector names them; without the
    // rule ICU would keep their mark as U+FEFF.
    KnownLabel{"UTF-32BE", "UTF-32BE", BomRule::Strip, "\x00\x00\xFE\xFF"sv},
    KnownLabel{"UTF-32LE", "UTF-32LE", BomRule::Strip, "\xFF\xFE\x00\x00"sv},
};

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

struct DetectorCloser {
  void operator()(UCharsetDetector* d) const { ucsdet_close(d); }
};
using DetectorPtr = std::unique_ptr<UCharsetDetector, DetectorCloser>;

// Null when ICU cannot open the name. Each call opens a converter of its own, so callbacks and
// half-read characters are not shared between calls or threads.
ConverterPtr OpenConverter(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr cnv(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status)) return nullptr;
  return cnv;
}

// Every malformed or unmapped sequence becomes U+FFFD. ICU's own default
// writes U+001A for single-byte sets, a control character clients show as
// garbage.
void ToUnicodeReplacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                          UConverterCallbackReason reason, UErrorCode* err) {
  // Reasons up to UCNV_IRREGULAR report a bad sequence; the later ones carry no text, so writing
  // for them would add a character the input never had.
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  static constexpr UChar kReplacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  // The code arrives holding the conversion error; had it not been cleared, the conversion would
  // stop at the first bad sequence.
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

}  // namespace

std::optional<Decoder> GetEncoding(std::string_view label) {
  // The table goes first so that its aliases and mark rules win over ICU's own handling:
  // "utf-16le" ends here with Require, while "KOI8-R" falls through.
  for (const auto& known : kKnownLabels) {
    if (textx::EqualsIgnoreAsciiCase(label, known.label)) {
      return Decoder{std::string(known.converter), known.bom, std::string(known.bomBytes)};
    }
  }
  std::string name(label);
  // A NUL inside the label would cut it short in c_str(), so "GBK\0x" would pass as GBK. The trial
  // converter is closed at once; only the name is kept.
  if (name.empty() || name.find('\0') != std::string::npos || !OpenConverter(name)) return std::nullopt;
  return Decoder{std::move(name), BomRule::Keep, ""};
}

Expected<std::string> TransformBytes(std::string_view bytes, const Decoder& decoder) {
  // Decoders with the Keep rule from GetEncoding have no mark bytes and skip this. With Require,
  // FF FE 68 00 leaves 68 00, and an empty text fails.
  if (!decoder.BomBytes.empty() && bytes.starts_with(decoder.BomBytes)) {
    bytes.remove_prefix(decoder.BomBytes.size());
  } else if (decoder.Bom == BomRule::Require) {
    return Fail("decode " + decoder.Converter + ": the text does not start with a byte-order mark");
  }
  if (bytes.size() > INT32_MAX) return Fail("decode " + decoder.Converter + ": text too large");

  ConverterPtr source = OpenConverter(decoder.Converter);
  ConverterPtr utf8 = OpenConverter("UTF-8");
  if (!source || !utf8) return Fail("decode " + decoder.Converter + ": no such character set");
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setToUCallBack(source.get(), ToUnicodeReplacement, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return Fail(std::string("decode: ") + u_errorName(status));

  // Convert straight to UTF-8 through a small pivot, growing the output as
  // needed, so no UTF-16 copy of the whole text is held.
  std::string out(bytes.size() + bytes.size() / 2 + 16, '\0');
  // The first guess suits two-byte sets: 100 bytes holding 50 Chinese characters become 150 in
  // UTF-8, and 166 are there. A one-byte euro sign becomes three bytes, so such text may need the
  // loop.
  char* target = out.data();
  const char* src = bytes.data();
  const char* const srcEnd = bytes.data() + bytes.size();
  std::array<UChar, 1024> pivot;
  // Both pointers live outside the loop because units decoded but not yet written wait between
  // them for the next pass.
  UChar* pivotSource = pivot.data();
  UChar* pivotTarget = pivot.data();
  bool reset = true;
  while (true) {
    status = U_ZERO_ERROR;
    ucnv_convertEx(utf8.get(), source.get(), &target, out.data() + out.size(), &src, srcEnd, pivot.data(),
                   &pivotSource, &pivotTarget, pivot.data() + pivot.size(), reset, /*flush=*/true, &status);
    // Only the first pass may reset: a later one would throw away the converters' state and the
    // units still waiting in the pivot.
    reset = false;
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    // Resizing may move the buffer, so the position is kept as an offset. ICU has already moved
    // src past what it consumed.
    const std::size_t used = static_cast<std::size_t>(target - out.data());
    out.resize(out.size() * 2);
    target = out.data() + used;
  }
  if (U_FAILURE(status)) return Fail("decode " + decoder.Converter + ": " + u_errorName(status));
  out.resize(static_cast<std::size_t>(target - out.data()));
  return out;
}

Expected<std::string> GetUtf8Content(std::string_view bytes) {
  // Answered before detection, as an empty text has no set to detect; GetLangInfo relies on this
  // to reach "und".
  if (bytes.empty()) return std::string();
  if (bytes.size() > INT32_MAX) return Fail("detect charset: text too large");

  UErrorCode status = U_ZERO_ERROR;
  DetectorPtr detector(ucsdet_open(&status));
  if (U_FAILURE(status)) return Fail(std::string("detect charset: ") + u_errorName(status));
  // The detector keeps a pointer to the bytes, not a copy, so they must outlive the detection.
  ucsdet_setText(detector.get(), bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  int32_t count = 0;
  const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &status);
  // One check covers both calls, since ICU does nothing when handed a failed status. The matches
  // belong to the detector and must not be freed here.
  if (U_FAILURE(status)) return Fail(std::string("detect charset: ") + u_errorName(status));
  if (count <= 0 || matches == nullptr) return Fail("detect charset: no character set matches the text");
  // Matches come ranked by confidence, best first.
  const char* name = ucsdet_getName(matches[0], &status);
  if (U_FAILURE(status) || name == nullptr) return Fail("detect charset: no character set matches the text");
  const std::string label(name);

  const auto decoder = GetEncoding(label);
  if (!decoder) return Fail("detect charset: no decoder for " + label);
  return TransformBytes(bytes, *decoder);
}

}  // namespace zelk::content
