/*
 * Fetches images over two separate channels: outside URLs through an unsigned client built in the
 * constructor, service paths through the signed item client. ImageDownloader::Request settles the
 * job's arguments and the target path before it contacts anyone, and hands a 200 body to
 * WriteAtomically. RequestImageWithoutStorage uses the signed channel alone and returns the body
 * to its caller. Both build service addresses with ImageUrl, which relies on EscapePath.
 */
#include "internal/pkg/clouditem/image.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "infra/textx/textx.h"
#include "infra/zelkhttp/client.h"
#include "infra/zlog/zlog.h"
#include "internal/pkg/httpcli/httpcli.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/util/dirs.h"
#include "internal/util/network.h"

namespace zelk::clouditem {

namespace {

// Image paths and sizes come from answers: escaped so that each stays the
// path it names. Dot segments are escaped too, or the URL parser would
// resolve them and send the signed request to another route.
std::string EscapePath(std::string_view p) {
  // Works segment by segment: "/a b/../c.jpg" becomes "/a%20b/%2E%2E/c.jpg".
  std::string out;
  std::size_t segment = 0;  // where the current segment starts in `out`
  auto closeSegment = [&] {
    const std::string_view seg = std::string_view(out).substr(segment);
    if (seg == "." || seg == "..") {
      // `seg` points into `out`, so after this cut only its length may be used, which the view
      // holds itself.
      out.resize(segment);
      for (std::size_t i = 0; i < seg.size(); ++i) out += "%2E";
    }
  };
  // unsigned char matters: bytes of UTF-8 text could be negative as plain char, which std::isalnum
  // does not accept.
  for (unsigned char c : p) {
    if (c == '/') {
      closeSegment();
      out += '/';
      segment = out.size();
    } else if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  // The last segment has no slash after it, so a trailing ".." is caught only here.
  closeSegment();
  return out;
}

// Size must stay one segment, so its slashes become underscores. The slash between size and path
// comes from `path`: "w500" and "/p603.jpg" end in "/t/p/w500/p603.jpg".
std::string ImageUrl(const std::string& size, const std::string& path) {
  std::string segment = size;
  for (char& c : segment)
    if (c == '/') c = '_';
  return fmt::format("{}/t/p/{}{}", httpcli::ItemUrl(), EscapePath(segment), EscapePath(path));
}

bool HttpUrl(std::string_view url) {
  return textx::StartsWithIgnoreAsciiCase(url, "http://") || textx::StartsWithIgnoreAsciiCase(url, "https://");
}

// Writes `bytes` to a new file beside `target` and renames it over the
// target: readers and a concurrent download of the same image only ever see
// a complete file.
Status WriteAtomically(const std::string& target, std::string_view bytes) {
  const std::string dir = std::filesystem::path(target).parent_path().string();
  if (auto s = util::CheckAndMkdir(dir); !s) {
    zlog::Error("create image file error : {} ", s.error().Text());
    return s;
  }
  // Process-wide: a plain counter that keeps temporary names apart.
  static std::atomic<std::uint64_t> seq{0};
  // The process id separates processes, the counter separates calls within one. Sharing the
  // target's folder matters because rename cannot cross file systems.
  const std::string tmp = fmt::format("{}.part-{}-{}", target, ::getpid(), seq.fetch_add(1));
  // O_EXCL refuses a name that already exists, so no other writer's partial file is reused.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const std::string err = std::strerror(errno);
    zlog::Error("create image file error : {} ", err);
    return Fail(fmt::format("create {}: {}", tmp, err));
  }
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop resumes at `done`. An empty body skips it
  // and yields an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // fsync comes before the rename, so the final name does not appear ahead of the data on disk.
  const bool written = done == bytes.size() && ::fsync(fd) == 0;
  // Saved before close, which may change errno.
  const std::string err = std::strerror(errno);
  ::close(fd);
  // A failed write skips the rename, so an existing target keeps its old content; either failure
  // removes the temporary file.
  if (!written || ::rename(tmp.c_str(), target.c_str()) != 0) {
    const std::string why = written ? std::strerror(errno) : err;
    zlog::Error("write image error : {} ", why);
    ::unlink(tmp.c_str());
    return Fail(fmt::format("write {}: {}", target, why));
  }
  return {};
}

}  // namespace

ImageDownloader::ImageDownloader(ImageDownloaderOptions options) {
  zelkhttp::Options o;
  o.Timeout = httpcli::kRestTimeout;
  o.MaxBodyBytes = kMaxUrlImageBytes;
  o.AllowAddress = options.allowAddress ? std::move(options.allowAddress) : util::OutsideAddress;
  o.FallbackDns = options.fallbackDns.empty() ? std::string(httpcli::kDefaultFallbackDns) : options.fallbackDns;
  plain_ = zelkhttp::GetHttpClient(std::move(o));
}

// Defined here because the header only forward-declares Transport, and unique_ptr needs the
// complete type to delete it.
ImageDownloader::~ImageDownloader() = default;

Status ImageDownloader::Request(const std::string& url, const std::string& path, const std::string& hashPath,
                                const std::string& size, std::int64_t retries) {
  // Counts 0 to 2 proceed. At 3 the job ends with success, since an error would ask for another
  // retry.
  if (retries > 2) {
    zlog::Error("request image error : path {}-{} retries exceed", url, path);
    return {};
  }
  // This holds for outside URLs too: a job with `url` set but no `path` is dropped.
  if (path.empty()) {
    zlog::Error("image path is empty");
    return {};
  }
  const std::string target = zelkimage::GetImageFullFilePath(hashPath);
  if (target.empty()) {
    zlog::Error("request image {}: hashed path {} is not inside the image folder", path, hashPath);
    return {};
  }

  Expected<zelkhttp::Response> resp;
  if (!url.empty()) {
    if (!HttpUrl(url)) {
      zlog::Error("request image {}: only http and https are fetched", url);
      return {};
    }
    zelkhttp::Request req{"GET", url, {}, ""};
    resp = plain_->RoundTrip(req);
  } else {
    resp = httpcli::ItemRawClient().Raw("GET", ImageUrl(size, path), std::nullopt);
  }
  if (!resp) {
    zlog::Error("request image error : {} ", resp.error().Text());
    return Fail(resp.error());
  }
  // Any other status, 204 and 404 included, leaves the store untouched.
  if (resp->status != 200) {
    zlog::Error("request image failed {}, status code : {}, retry later", url.empty() ? path : url, resp->status);
    return Fail("request network error");
  }
  if (auto s = WriteAtomically(target, resp->body); !s) return s;
  zlog::Debug("request image {} saved to {}", url.empty() ? path : url, hashPath);
  return {};
}

Expected<std::string> RequestImageWithoutStorage(const std::string& path, const std::string& size) {
  if (path.empty()) {
    zlog::Error("image path is empty");
    return std::string();
  }
  auto resp = httpcli::ItemRawClient().Raw("GET", ImageUrl(size, path), std::nullopt);
  if (!resp) return Fail(resp.error());
  return std::move(resp->body);
}

}  // namespace zelk::clouditem
