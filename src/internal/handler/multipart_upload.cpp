/*
 * Streams one file out of a multipart body while keeping only a small window of it in memory.
 * ReadMultipartFile skips the preamble, then takes part after part: it parses the headers, passes
 * the wanted file's bytes to the sink, collects plain fields and reads past other files. Fill tops
 * up the shared buffer, and each step erases from its front what it has used, so bytes read ahead
 * carry over to the next step.
 */
#include "internal/handler/multipart_upload.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "infra/textx/textx.h"
#include "internal/handler/settings.h"

namespace zelk::handler {
namespace {

constexpr std::size_t kUploadRead = 64 * 1024;
// A part's header block larger than this is refused.
constexpr std::size_t kPartHeaderLimit = 16 * 1024;

// The value of `key` in a header's parameters ("form-data; name=\"file\"").
std::optional<std::string> HeaderParam(std::string_view header, std::string_view key) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    auto semi = header.find(';', pos);
    std::string_view part = header.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    // Moved on before the tests below, so that their continue goes to the next parameter.
    pos = semi == std::string_view::npos ? header.size() : semi + 1;
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    // Only the header's side is lowered, so `key` must be given in lower case.
    if (eq == std::string_view::npos || textx::AsciiLower(part.substr(0, eq)) != key) continue;
    std::string_view v = part.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"') {
      std::string out;
      for (std::size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
        // A backslash gives way to the character after it, so "a\"b" yields a"b.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
      }
      return out;
    }
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return std::string(v);
  }
  // None differs from an empty value: the caller tells a file part from a plain field by whether
  // "filename" is there at all.
  return std::nullopt;
}

// Reads the body into `buf` until it holds at least `want` bytes or the body ends.
Expected<bool> Fill(httpserver::Context& c, std::string& buf, std::size_t want, bool& ended) {
  char chunk[kUploadRead];
  // A read may bring up to 64 KiB, so the buffer can end up well past `want`.
  while (!ended && buf.size() < want) {
    auto n = c.ReadBody(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      // The flag belongs to the caller and stays set, so later calls do not read past the end.
      ended = true;
      break;
    }
    buf.append(chunk, *n);
  }
  return buf.size() >= want;
}

}  // namespace

Status ReadMultipartFile(httpserver::Context& c, const std::string& field,
                         const std::function<Expected<MultipartSink>(const MultipartFile&)>& open) {
  const std::string type = c.Header("Content-Type");
  if (textx::AsciiLower(type.substr(0, type.find(';'))) != "multipart/form-data")
    return zelk::Fail("request Content-Type isn't multipart/form-data");
  const auto boundary = HeaderParam(type, "boundary");
  // The cap bounds the delimiter, and so the tail held back below, to 204 bytes.
  if (!boundary || boundary->empty() || boundary->size() > 200)
    return zelk::Fail("no multipart boundary param in Content-Type");
  const std::string first = "--" + *boundary;
  // The line break before a later boundary belongs to the delimiter, not to the part's content.
  // The first boundary may open the body, so it is sought without one.
  const std::string delimiter = "\r\n--" + *boundary;
  std::string buf;
  bool ended = false;
  MultipartFile form;
  std::size_t held = 0;

  // The preamble up to the first boundary line.
  for (;;) {
    // One byte more than is held forces a read of something new.
    auto got = Fill(c, buf, buf.size() + 1, ended);
    if (!got) return std::unexpected(got.error());
    if (auto at = buf.find(first); at != std::string::npos) {
      buf.erase(0, at + first.size());
      break;
    }
    if (ended) return zelk::Fail("multipart: no boundary");
    // Keeps just enough of the tail to recognise a boundary split between two reads; the rest of
    // the preamble is dropped.
    if (buf.size() > first.size()) buf.erase(0, buf.size() - first.size());
  }
  for (;;) {
    // After a boundary: "--" ends the form, else CRLF and a part's headers.
    auto got = Fill(c, buf, 2, ended);
    if (!got) return std::unexpected(got.error());
    // The wanted file returns from within the loop, so reaching the form's end means it never
    // came.
    if (buf.starts_with("--")) return zelk::Fail("http: no such file");
    if (!buf.starts_with("\r\n")) return zelk::Fail("multipart: malformed boundary line");
    buf.erase(0, 2);
    std::size_t headerEnd;
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kPartHeaderLimit) return zelk::Fail("multipart: part header too large");
      auto more = Fill(c, buf, buf.size() + 1, ended);
      if (!more) return std::unexpected(more.error());
      if (!*more) return zelk::Fail("multipart: unexpected end of part headers");
    }
    std::string disposition;
    for (std::string_view headers(buf.data(), headerEnd); !headers.empty();) {
      auto eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      // The last header line has no line break here, as headerEnd stops before it.
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      auto colon = line.find(':');
      if (colon != std::string_view::npos && textx::AsciiLower(line.substr(0, colon)) == "content-disposition") {
        disposition = std::string(line.substr(colon + 1));
      }
    }
    buf.erase(0, headerEnd + 4);
    const std::string name = HeaderParam(disposition, "name").value_or("");
    const auto fileName = HeaderParam(disposition, "filename");
    MultipartSink sink;
    std::string value;
    // A part without a file name counts as a plain field even when its name matches.
    const bool wanted = fileName && name == field;
    if (wanted) {
      std::string base = *fileName;
      // Browsers of some systems send the whole local path.
      if (auto slash = base.find_last_of("/\\"); slash != std::string::npos) base.erase(0, slash + 1);
      form.FileName = base;
      auto opened = open(form);
      // Opened before any byte is read out, so an error here ends the read with nothing written.
      // Fields sent after the file are not seen.
      if (!opened) return std::unexpected(opened.error());
      sink = std::move(*opened);
    }
    // The part's bytes up to the next delimiter; the bytes that may begin a
    // delimiter stay in the buffer until more arrive.
    for (;;) {
      // For the boundary "abc" the delimiter has 7 bytes: of 100 buffered bytes without a match,
      // 93 go on and 7 stay.
      const auto at = buf.find(delimiter);
      const std::size_t safe =
          at != std::string::npos ? at : (buf.size() > delimiter.size() ? buf.size() - delimiter.size() : 0);
      if (safe > 0) {
        std::string_view bytes(buf.data(), safe);
        if (wanted) {
          if (auto s = sink(bytes); !s) return s;
        } else if (!fileName) {
          // Counts the bytes of all plain fields together and is checked before they are stored,
          // so many small fields meet the same limit as one large one.
          held += safe;
          if (held > Settings().multipartMemory) return zelk::Fail("multipart: message too large");
          value.append(bytes);
        }
        buf.erase(0, safe);
      }
      if (at != std::string::npos) {
        // The bytes before the match are gone by now, so the delimiter stands at the front.
        buf.erase(0, delimiter.size());
        break;
      }
      auto more = Fill(c, buf, buf.size() + kUploadRead, ended);
      if (!more) return std::unexpected(more.error());
      // The last read may bring both the end and the delimiter, so only an end without one means a
      // body cut short.
      if (ended && buf.find(delimiter) == std::string::npos) return zelk::Fail("multipart: unexpected EOF");
    }
    if (wanted) return {};
    // A repeated name keeps the last value.
    if (!fileName) form.Fields[name] = std::move(value);
  }
}

}  // namespace zelk::handler
