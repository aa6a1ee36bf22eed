// Multipart form uploads read piece by piece from the request body, so that
// a large file goes to disk as it arrives and is never held in memory whole.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "infra/errors/errors.h"
#include "infra/httpserver/context.h"

namespace zelk::handler {

struct MultipartFile {
  std::string FileName;                       // as the client named it, without any folder
  std::map<std::string, std::string> Fields;  // the form fields before the file
};

// Reads the multipart body of `c` until the file part named `field`:
// `open` sees its name (and the fields before it) and answers the sink that
// takes its bytes, or an error that ends the read; the sink's error ends it
// too. Fields other than files are kept in memory up to MultipartMemory().
// Errors: a body that is not multipart form data, a malformed one, one cut
// short or over the route's body limit, no such file part.
using MultipartSink = std::function<Status(std::string_view)>;
Status ReadMultipartFile(httpserver::Context& c, const std::string& field,
                         const std::function<Expected<MultipartSink>(const MultipartFile&)>& open);

}  // namespace zelk::handler
