// Byte ranges and file bodies shared by every route that sends files: the
// Range header read by HTTP's rules and a streamed body over an open file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "infra/httpserver/context.h"

namespace zelk::httpserver {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

enum class RangeOutcome { Whole, Partial, Unsatisfiable };

// Reads a Range header against a file of `size` bytes: no header, a header in
// another unit, a malformed one or several ranges give the whole file;
// "bytes=a-b", "bytes=a-" and the suffix form "bytes=-n" give one range, an
// end past the file shortened to its last byte; a range that starts past the
// end (or any range of an empty file) is unsatisfiable.
RangeOutcome ParseRange(const std::string& header, std::uint64_t size, ByteRange& range);

// A body of `length` bytes from `offset` of the open file `fd`, read on the
// handler pool a piece at a time as the client takes them. Owns `fd`: it is
// closed as soon as the answer ends, the client going away included. A file
// that shrinks below the promised length cuts the connection.
std::shared_ptr<BodySource> FileBody(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace zelk::httpserver
