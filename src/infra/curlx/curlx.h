// Pieces every libcurl user of the process shares.
#pragma once

#include <cstddef>
#include <string>

namespace zelk::curlx {

// Initialises libcurl once for the process; safe from any thread.
void EnsureCurl();

// An answer body collected by curl, refused beyond `limit` bytes.
struct Sink {
  std::string body;
  std::size_t limit;
  bool overflow = false;
};

// CURLOPT_WRITEFUNCTION for a Sink passed as CURLOPT_WRITEDATA; going past
// the limit sets `overflow` and makes curl stop with a write error.
std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user);

}  // namespace zelk::curlx
