#include "internal/web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>

namespace zelk::web {
namespace {

bool ParseNumber(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Closes the descriptor when the last copy of the provider goes.
struct FileHandle {
  int fd;
  explicit FileHandle(int f) : fd(f) {}
  ~FileHandle() { ::close(fd); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
};

}  // namespace

RangeOutcome ParseRange(const std::string& header, std::uint64_t size, ByteRange& range) {
  std::string_view h = header;
  constexpr std::string_view unit = "bytes=";
  if (!h.starts_with(unit)) return RangeOutcome::Whole;
  h.remove_prefix(unit.size());
  if (h.find(',') != std::string_view::npos) return RangeOutcome::Whole;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::Whole;
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    // The last `b` bytes.
    if (!ParseNumber(b, last)) return RangeOutcome::Whole;
    if (last == 0 || size == 0) return RangeOutcome::Unsatisfiable;
    range = {size > last ? size - last : 0, size - 1};
    return RangeOutcome::Partial;
  }
  if (!ParseNumber(a, first)) return RangeOutcome::Whole;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!ParseNumber(b, last) || last < first) {
    return RangeOutcome::Whole;
  }
  if (first >= size) return RangeOutcome::Unsatisfiable;
  range = {first, std::min(last, size - 1)};
  return RangeOutcome::Partial;
}

std::string ContentTypeFor(const std::string& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
      {".ttf", "font/ttf"}, {".otf", "font/otf"}, {".vtt", "text/vtt; charset=utf-8"},
      {".srt", "text/plain; charset=utf-8"}, {".ass", "text/plain; charset=utf-8"},
      {".m3u8", "application/vnd.apple.mpegurl"}, {".ts", "video/mp2t"}, {".mp4", "video/mp4"},
      {".mkv", "video/x-matroska"}, {".txt", "text/plain; charset=utf-8"},
  };
  auto dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "application/octet-stream";
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

bool ServeFile(httpserver::Context& c, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto file = std::make_shared<FileHandle>(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto& res = c.Response();
  const std::string type = ContentTypeFor(path);
  res.set_header("Accept-Ranges", "bytes");
  ByteRange range{0, size == 0 ? 0 : size - 1};
  switch (ParseRange(c.Header("Range"), size, range)) {
    case RangeOutcome::Unsatisfiable:
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      c.String(416, "");
      return true;
    case RangeOutcome::Partial:
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                         std::to_string(size));
      break;
    case RangeOutcome::Whole:
      res.status = 200;
      break;
  }
  const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  const std::uint64_t start = range.first;
  if (length == 0) {
    c.String(res.status, "", type);
    return true;
  }
  res.set_content_provider(
      static_cast<std::size_t>(length), type,
      [file, start](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
        char buf[64 * 1024];
        std::size_t n = std::min(want, sizeof buf);
        ssize_t got = ::pread(file->fd, buf, n, static_cast<off_t>(start + offset));
        if (got <= 0) return false;  // the file shrank: end the answer
        return sink.write(buf, static_cast<std::size_t>(got));
      });
  return true;
}

}  // namespace zelk::web
