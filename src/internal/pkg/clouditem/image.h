// The metadata service's image endpoint: downloads into the image store and
// raw fetches for the resize route.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "infra/errors/errors.h"

namespace zelk::zelkhttp {
class Transport;
}  // namespace zelk::zelkhttp

namespace zelk::clouditem {

// Outside URLs (NFO actor photos) are fetched unsigned, http and https only,
// within the REST time-out, no larger than this, and never from this machine
// or a link-local address (util::OutsideAddress, on every resolved address a
// connection or a redirect's connection is opened to): a file dropped into a
// library must not make the server fetch its own local services.
inline constexpr std::size_t kMaxUrlImageBytes = std::size_t{20} << 20;

struct ImageDownloaderOptions {
  // Whether a connection for an outside URL may be opened to the address;
  // null: util::OutsideAddress (tests, whose servers listen on loopback,
  // hand in their own).
  std::function<bool(const struct sockaddr*)> allowAddress = nullptr;
  // The resolver asked when the system's fails; empty: the default one.
  std::string fallbackDns{};
};

// Downloads images into the image store. Owns the unsigned client of outside
// URLs: the service's key must never reach another host. Thread-safe.
class ImageDownloader {
 public:
  explicit ImageDownloader(ImageDownloaderOptions options);
  ~ImageDownloader();
  ImageDownloader(const ImageDownloader&) = delete;
  ImageDownloader& operator=(const ImageDownloader&) = delete;

  // Downloads one image into the image store at `hashPath`. The address is
  // `url` when set (fetched with the plain client), else the service's
  // "<item_url>/t/p/<size><path>" (signed). An error asks for a retry: a
  // failed exchange, a status other than 200 ("request network error"), a
  // failed write. No error, and no request, for an empty path, an exhausted
  // job (retries above 2) or a target outside the image folder. The file
  // appears complete or not at all (written beside the target, then
  // renamed), mode 0600.
  Status Request(const std::string& url, const std::string& path, const std::string& hashPath, const std::string& size,
                 std::int64_t retries);

 private:
  std::unique_ptr<zelkhttp::Transport> plain_;
};

// The bytes the service answers for an image, whatever the status; empty
// without error for an empty path.
Expected<std::string> RequestImageWithoutStorage(const std::string& path, const std::string& size);

}  // namespace zelk::clouditem
