// A small BMP codec: the image library reads BMP only through a loader it
// marks untrusted, so BMP files are decoded and written here. Reads
// uncompressed 24- and 32-bit files (bottom-up or top-down); writes 24-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "infra/errors/errors.h"

namespace zelk::vipscodec {

inline constexpr std::size_t kMaxBmpBytes = std::size_t{256} << 20;
inline constexpr std::uint64_t kMaxBmpPixels = std::uint64_t{1} << 26;

struct BmpPixels {
  int width = 0;
  int height = 0;
  int bands = 3;       // 3 (RGB) or 4 (RGBA)
  std::string pixels;  // width * height * bands bytes, top row first
};

// Every size and offset is checked against the bytes given: a malformed file
// is an error, never a read outside them.
Expected<BmpPixels> DecodeBmp(std::string_view bytes);
// `pixels` holds width * height * bands bytes (3: RGB), top row first.
std::string EncodeBmp(std::string_view pixels, int width, int height, int bands);

}  // namespace zelk::vipscodec
