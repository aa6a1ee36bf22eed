/*
 * Serves a file from disk after making sure it really lies in the given folder. ServeFile resolves
 * folder and file to real paths, compares them, opens the file, and checks again what was opened.
 * It then works out the requested range and either answers at once or hands the descriptor to a
 * streaming body. A false result means nothing was written, so the caller can still answer; after
 * true the response is complete.
 */
#include "internal/web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "infra/httpserver/file_body.h"
#include "infra/zlog/zlog.h"

namespace zelk::web {
namespace {

// The real path of `path`, empty when it cannot be resolved (`err` says why).
std::string RealPath(const std::string& path, int& err) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    err = errno;
    return {};
  }
  return buf;
}

// The character after the folder must be a slash: with "/www", "/www/a.js" is inside, while
// "/www2/a.js" and "/www" itself are not. The root needs its own case because it already ends in
// the slash.
bool Inside(const std::string& folder, const std::string& file) {
  if (folder == "/") return file.starts_with("/");
  return file.size() > folder.size() && file.starts_with(folder) && file[folder.size()] == '/';
}

// The errors that count as "no such file". Others, such as a denied permission, lead to a 500.
// ELOOP also arises when O_NOFOLLOW meets a link in the last place.
bool Absent(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG;
}

// The path and the reason go to the log; the client gets only the fixed text.
void AnswerOpenFailure(httpserver::Context& c, const std::string& path, int err) {
  zlog::Entry().WithField("error", std::string(std::strerror(err))).Error("serve file {}", path);
  c.String(500, "Internal Server Error");
}

}  // namespace

std::string ContentTypeFor(const std::string& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".srt", "text/plain; charset=utf-8"},
      {".ass", "text/plain; charset=utf-8"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".ts", "video/mp2t"},
      {".mp4", "video/mp4"},
      {".mkv", "video/x-matroska"},
      {".txt", "text/plain; charset=utf-8"},
  };
  auto dot = path.rfind('.');
  // A dot in a folder name is no extension: "/a.b/file" has a slash after its last dot and gets
  // the general type.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "application/octet-stream";
  std::string ext = path.substr(dot);
  // Lowercased, so "A.JPG" finds ".jpg".
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

bool ServeFile(httpserver::Context& c, const std::string& folder, const std::string& path) {
  int err = 0;
  const std::string realFolder = RealPath(folder, err);
  if (realFolder.empty()) {
    if (Absent(err)) return false;
    AnswerOpenFailure(c, folder, err);
    return true;
  }
  const std::string real = RealPath(path, err);
  if (real.empty()) {
    if (Absent(err)) return false;
    AnswerOpenFailure(c, path, err);
    return true;
  }
  // A link inside the folder that leads out of it is as good as absent.
  if (!Inside(realFolder, real)) return false;
  // Non-blocking: a FIFO placed in the folder must not hold a handler thread.
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (Absent(errno)) return false;
    AnswerOpenFailure(c, path, errno);
    return true;
  }
  // A folder on the way swapped for a link after the check: what was opened counts.
  const std::string opened = RealPath("/proc/self/fd/" + std::to_string(fd), err);
  struct stat st {};
  // Type and size are taken from the open descriptor, so they belong to the file that will be
  // sent. A directory can be opened for reading too, hence the check for a regular file.
  if ((!opened.empty() && !Inside(realFolder, opened)) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string type = ContentTypeFor(path);
  c.SetHeader("Accept-Ranges", "bytes");
  // For an empty file, size - 1 would wrap round to a huge number.
  httpserver::ByteRange range{0, size == 0 ? 0 : size - 1};
  int status = 200;
  switch (httpserver::ParseRange(c.Header("Range"), size, range)) {
    case httpserver::RangeOutcome::Unsatisfiable:
      ::close(fd);
      c.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      c.String(416, "");
      return true;
    case httpserver::RangeOutcome::Partial:
      // For a 1000-byte file, "bytes=200-299" gives 206, "bytes 200-299/1000" and a length of 100.
      status = 206;
      c.SetHeader("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                       std::to_string(size));
      break;
    case httpserver::RangeOutcome::Whole:
      break;
  }
  const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  if (length == 0) {
    ::close(fd);
    c.String(status, "", type);
    return true;
  }
  // The descriptor now goes to the streaming body, so it is not closed here as on the earlier
  // exits.
  c.Stream(status, type, length, httpserver::FileBody(fd, range.first, length));
  return true;
}

}  // namespace zelk::web
