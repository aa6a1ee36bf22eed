// The metadata service's image endpoint: downloads into the image store and
// raw fetches for the resize route.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>

#include "infra/errors/errors.h"

namespace zelk::clouditem {

// Outside URLs (NFO actor photos) are fetched unsigned, http and https only,
// within the REST time-out, no larger than this, and never from this machine
// or a link-local address (util::OutsideAddress, on every resolved address a
// connection or a redirect's connection is opened to): a file dropped into a
// library must not make the server fetch its own local services.
inline constexpr std::size_t kMaxUrlImageBytes = std::size_t{20} << 20;

// Replaces the address check of outside URLs; an empty function restores it.
// For tests, whose servers listen on loopback.
void SetUrlAddressCheckForTesting(std::function<bool(const struct sockaddr*)> check);

// Downloads one image into the image store at `hashPath`. The address is
// `url` when set (fetched with a plain client), else the service's
// "<item_url>/t/p/<size><path>" (signed). An error asks for a retry: a failed
// exchange, a status other than 200 ("request network error"), a failed
// write. No error, and no request, for an empty path, an exhausted job
// (retries above 2) or a target outside the image folder. The file appears
// complete or not at all (written beside the target, then renamed), mode 0600.
Status RequestImage(const std::string& url, const std::string& path, const std::string& hashPath,
                    const std::string& size, std::int64_t retries);

// The bytes the service answers for an image, whatever the status; empty
// without error for an empty path.
Expected<std::string> RequestImageWithoutStorage(const std::string& path, const std::string& size);

}  // namespace zelk::clouditem
