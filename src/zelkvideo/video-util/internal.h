// The steps behind the recognition of video_util.h, shared by its files and
// exposed for their tests. Not for callers outside this module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkvideo/video-util/video_util.h"

namespace re2 {
class RE2;
}

namespace zelk::video_util {

// ---- text.cpp: byte-preserving text helpers ----

// Lower case per code point with simple case mapping. A character whose lower
// case has another UTF-8 length, and every invalid byte, stays as it is, so
// any byte offset in the result is the same offset in the input.
std::string LowerKeepLength(std::string_view text);

// One code point of `text` at byte `i`: the code point (U+FFFD for an invalid
// or truncated sequence) and the bytes it spans, always at least one.
struct CodePoint {
  char32_t cp;
  std::size_t len;
};
CodePoint NextCodePoint(std::string_view text, std::size_t i);

// A text cut at a set of single-character separators: at each separator the
// text read since the previous one (possibly empty) becomes a token; the rest
// after the last separator becomes a token only when it is not empty.
// "a..b" -> tokens a, "", b; "a." -> token a; "" -> nothing.
struct SplitText {
  std::vector<std::string> tokens;
  std::vector<std::string> separators;
};
SplitText SplitAt(std::string_view text, bool (*isSeparator)(char32_t));

// The text without leading and trailing characters for which `strip` holds.
std::string_view TrimBy(std::string_view text, bool (*strip)(char32_t));
// Unicode white space (the White_Space property).
bool IsWhiteSpace(char32_t c);

// Reads an integer the way the recognisers do: a trailing "." followed by
// only "0"s is cut off, then the text is read with automatic base ("0x",
// "0o", "0b", a leading "0" for octal, else decimal; "_" between digits).
// Anything unreadable, empty or out of the 64-bit range reads as 0.
std::int64_t ReadInteger(std::string_view text);
// ReadInteger of the text without its leading "0"s (digit texts in decimal).
std::int64_t ReadIntegerNoLeadingZeros(std::string_view text);

// A match of a pattern: the whole match and its first group, as byte ranges
// of the searched text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view text;
};
struct Found {
  Span match;
  Span group;
};
// The patterns were written for an engine that reads every byte outside a
// valid UTF-8 sequence as one unknown character (a non-letter, non-digit,
// non-space), while RE2 matches no such byte at all. Each of them is replaced
// by "\x01", which every pattern treats the same way, so names in a legacy
// encoding (GBK) read as intended and offsets stay put. Matching helpers
// below apply it.
std::string MaskInvalidUtf8(std::string_view text);
// Whether `re` matches anywhere in `text`.
bool Matches(const re2::RE2& re, std::string_view text);
// The first match, leftmost-first.
std::optional<Found> FindFirst(const re2::RE2& re, std::string_view text);
// Every non-overlapping match, from left to right.
std::vector<Found> FindAll(const re2::RE2& re, std::string_view text);

// The directory of a path in clean form: "/" for an element under the root,
// "." for a path without "/".
std::string Dir(std::string_view path);

// ---- constant.cpp: tables and patterns, built once ----

bool IsSpaceSeparator(char32_t c);  // space . + - _
bool IsWrapSeparator(char32_t c);   // | [ ] 【 】 《 》 ( ) （ ）
bool IsSeparator(char32_t c);       // all sixteen
bool IsMetaWord(std::string_view word);
bool IsTopLevelDomain(std::string_view tld);
// The value of "one" .. "ten"; 0 for any other word.
std::int64_t NumberWordValue(std::string_view word);

const re2::RE2& FileSizePattern();
const re2::RE2& HostPattern();
// Episode patterns E1..E5 and season patterns S1..S4, in that order.
const re2::RE2& EpisodePattern(int n);
const re2::RE2& SeasonPattern(int n);

// ---- filename.cpp and website.cpp: file-name cleaning ----

// The path with its file name cleaned for episode recognition: the name
// without extension lower-cased, one duplicate marker, meta words, file
// sizes and website names removed, dates and split meta words joined,
// separators put between Chinese and Latin script; then rejoined with the
// directory and the extension (its case kept) and cleaned as a path.
std::string stdFilename(std::string_view path);

std::string insertSeperator(std::string_view text);
std::string mergeMetaWords(std::string_view text);
std::string removeMeta(std::string_view text);
std::string removeWebsite(std::string_view text);
bool isFileSize(std::string_view text);
bool isYYYYMMDD(std::string_view text);
bool isWebsite(std::string_view token);

// ---- episode.cpp ----

// The episode number read from the cleaned file name, with offsets counted
// in the cleaned path less its last "/"; none when there is none or
// recognition failed (logged).
std::optional<NumberAttr> parseEpisodeIndex(std::string_view path);

}  // namespace zelk::video_util
