/*
 * Takes request targets apart and writes the header lines of answers. SplitTarget cuts a target at
 * its first "?" and decodes the pieces; UnsafePath expects the decoded path, since it does no
 * decoding itself. Fields pass through AppendChecked, except the pre-rendered text of a shared set
 * and direct calls of AppendField.
 */
#include "infra/httpserver/wire.h"

#include <algorithm>

namespace zelk::httpserver::wire {
namespace {

// -1 marks a non-digit, which 0 could not, being the value of "0".
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `text` holds any of the bytes of `set`. A plain scan: the
// standard find_first_of calls memchr once per byte of `text`, and every
// answer's fields pass through here.
bool HasAnyOf(std::string_view text, std::string_view set) {
  for (const char c : text) {
    for (const char s : set) {
      if (c == s) return true;
    }
  }
  return false;
}

bool Framing(std::string_view name) {
  for (std::string_view f : {"Content-Length", "Transfer-Encoding", "Connection"}) {
    // Two names are the same when neither sorts before the other under FieldLess.
    if (name.size() == f.size() && !FieldLess{}(name, f) && !FieldLess{}(f, name)) return true;
  }
  return false;
}

// Appends `s` percent-decoded to `out`.
void AppendDecoded(std::string& out, std::string_view s, bool plusIsSpace) {
  out.reserve(out.size() + s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // An escape needs two more characters: "%2e" gives 2 * 16 + 14 = 46, a dot, while "%2" and
    // "%zz" stay as they are. A decoded "%2B" skips the line below and so remains a plus.
    if (c == '%' && i + 2 < s.size()) {
      const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
}

}  // namespace

std::string Decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  AppendDecoded(out, s, plusIsSpace);
  return out;
}

void SplitTarget(std::string_view target, std::string& path, std::multimap<std::string, std::string>& params) {
  const std::size_t q = target.find('?');
  // Decoded in place: the connection hands in the path of its previous
  // request, whose buffer serves again.
  path.clear();
  // Without a "?" q is npos and the whole target is the path. A "+" stays a plus here.
  AppendDecoded(path, target.substr(0, q), false);
  if (q == std::string_view::npos) return;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Split before decoding, so "%26" and "%3D" cannot act as separators. "a=1&&a" adds a with "1"
    // and a with "": duplicates are kept, and params is not cleared first.
    params.emplace(Decode(pair.substr(0, eq), true),
                   eq == std::string_view::npos ? std::string() : Decode(pair.substr(eq + 1), true));
  }
}

bool UnsafePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    // Whole segments are compared: "/a/.." yields "", "a" and "..", and is refused, but "..b"
    // passes.
    if (path.substr(start, end - start) == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

namespace {

void AppendChecked(std::string& out, std::string_view name, std::string_view value) {
  if (Framing(name) || name.empty()) return;
  // A line break in a value would start a new field, and a colon in a name would end it early.
  // Such fields are dropped silently.
  if (HasAnyOf(name, "\r\n:") || HasAnyOf(value, "\r\n")) return;
  AppendField(out, name, value);
}

}  // namespace

void AppendFields(std::string& out, const Fields& fields) {
  for (const auto& [name, value] : fields) AppendChecked(out, name, value);
}

void AppendFields(std::string& out, const FieldSet& shared, const Fields& own) {
  bool hidden = false;
  if (!own.empty()) {
    for (const auto& field : shared.All()) {
      // One shared name repeated in own rules out the pre-rendered text, which cannot leave out a
      // single field.
      if (own.contains(field.first)) {
        hidden = true;
        break;
      }
    }
  }
  if (!hidden) {
    out.append(shared.Rendered());
  } else {
    for (const auto& [name, value] : shared.All()) {
      if (!own.contains(name)) AppendChecked(out, name, value);
    }
  }
  AppendFields(out, own);
}

std::string Hex(std::uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The body runs once even for 0, giving "0". Digits come lowest first: 26 gives "a1", reversed
  // to "1a".
  do {
    out.push_back(kDigits[n & 15]);
    n >>= 4;
  } while (n);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace zelk::httpserver::wire
