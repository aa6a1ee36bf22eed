// Files served from disk: the front end's static folders and its index page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "infra/httpserver/context.h"

namespace zelk::web {

// Sends the file at `path` (200, or 206/416 by the Range header), streamed
// from disk as the client takes it; GET and HEAD. Only a file whose real path
// (every symbolic link resolved) lies inside the real path of `folder` is
// served. False when there is no such regular file (nothing is written then);
// a file that exists but cannot be opened (no permission, out of descriptors)
// is answered 500 and logged, never taken for a missing one.
bool ServeFile(httpserver::Context& c, const std::string& folder, const std::string& path);

// The content type for a file name by its extension.
std::string ContentTypeFor(const std::string& path);

}  // namespace zelk::web
