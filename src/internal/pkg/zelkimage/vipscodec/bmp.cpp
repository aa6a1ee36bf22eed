/*
 * Turns the bytes of a BMP file into tightly packed RGB or RGBA rows, and such rows back into a
 * file. Decoding settles every header field and size before it touches a pixel, so its copy loop
 * runs without checks of its own. Encoding writes the header and then the rows strictly front to
 * back, taking the caller's sizes as given. Both directions swap the file's blue, green, red order
 * and account for row padding, and no state is kept between calls.
 */
#include "internal/pkg/zelkimage/vipscodec/bmp.h"

#include <cstdint>

namespace zelk::vipscodec {

namespace {

// Little-endian: 36 00 00 00 in hex reads as 54. Each byte goes through unsigned char first, or
// one of 0x80 and above could be sign-extended and spoil the higher bits. The caller must make
// sure that at + 3 is inside `b`.
std::uint32_t U32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t U16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

Expected<BmpPixels> DecodeBmp(std::string_view b) {
  // 54 is the 14-byte file header plus the smallest accepted info header of 40, so the fixed
  // fields read below are all present.
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return Fail("bmp: not a BMP file");
  if (b.size() > kMaxBmpBytes) return Fail("bmp: file too large");
  const std::uint32_t offset = U32(b, 10);
  const std::uint32_t headerSize = U32(b, 14);
  // Added in 64 bits, so a huge headerSize can't wrap round and pass.
  if (headerSize < 40 || 14 + std::uint64_t{headerSize} > b.size()) return Fail("bmp: unsupported header");
  const auto width = static_cast<std::int32_t>(U32(b, 18));
  const auto rawHeight = static_cast<std::int32_t>(U32(b, 22));
  const std::uint16_t planes = U16(b, 26);
  const std::uint16_t bpp = U16(b, 28);
  const std::uint32_t compression = U32(b, 30);
  if (planes != 1 || (bpp != 24 && bpp != 32) || compression != 0)
    return Fail("bmp: only uncompressed 24- and 32-bit files are read");
  // A negative height marks top-down rows. INT32_MIN is refused because its positive counterpart
  // doesn't fit the int height returned.
  if (width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN) return Fail("bmp: bad dimensions");
  const bool topDown = rawHeight < 0;
  const std::int64_t height = topDown ? -std::int64_t{rawHeight} : rawHeight;
  if (std::uint64_t(width) * std::uint64_t(height) > kMaxBmpPixels) return Fail("bmp: image too large");
  // Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
  // words, so 12 bytes.
  const std::uint64_t stride = (std::uint64_t{bpp} * std::uint64_t(width) + 31) / 32 * 4;
  // The offset is compared with the size first, so the subtraction can't go below zero.
  if (offset < 14 + headerSize || offset > b.size() || stride * std::uint64_t(height) > b.size() - offset)
    return Fail("bmp: truncated pixel data");

  const int bands = bpp == 32 ? 4 : 3;
  BmpPixels out{width, static_cast<int>(height), bands, {}};
  out.pixels.resize(std::size_t(width) * std::size_t(height) * std::size_t(bands));
  const std::size_t step = bpp / 8;
  char* dst = out.pixels.data();
  for (std::int64_t y = 0; y < height; ++y) {
    // In a bottom-up file of 3 rows, output row 0 comes from file row 2.
    const std::int64_t srcRow = topDown ? y : height - 1 - y;
    const std::size_t row = offset + std::size_t(srcRow) * stride;
    for (std::int32_t x = 0; x < width; ++x) {
      const std::size_t p = row + std::size_t(x) * step;
      *dst++ = b[p + 2];
      *dst++ = b[p + 1];
      *dst++ = b[p];
      if (bands == 4) *dst++ = b[p + 3];
    }
  }
  // 32-bit files commonly leave the fourth byte zero: treat that as opaque.
  if (bands == 4) {
    // A single non-zero alpha byte is enough to keep the whole channel as stored.
    bool anyAlpha = false;
    for (std::size_t i = 3; i < out.pixels.size() && !anyAlpha; i += 4) anyAlpha = out.pixels[i] != 0;
    if (!anyAlpha)
      for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = static_cast<char>(0xff);
  }
  return out;
}

// `bands` must be at least 3; a fourth band is skipped, not written.
std::string EncodeBmp(std::string_view pixels, int width, int height, int bands) {
  const std::uint32_t stride = (24u * std::uint32_t(width) + 31) / 32 * 4;
  const std::uint32_t dataSize = stride * std::uint32_t(height);
  std::string out;
  out.reserve(54 + dataSize);
  out += "BM";
  Put32(out, 54 + dataSize);
  Put32(out, 0);
  Put32(out, 54);
  Put32(out, 40);
  Put32(out, static_cast<std::uint32_t>(width));
  // Positive, which declares bottom-up rows, so the loop below must start from the last one.
  Put32(out, static_cast<std::uint32_t>(height));
  Put16(out, 1);
  Put16(out, 24);
  Put32(out, 0);
  Put32(out, dataSize);
  Put32(out, 2835);  // 72 dpi
  Put32(out, 2835);
  Put32(out, 0);
  Put32(out, 0);
  for (int y = height - 1; y >= 0; --y) {
    const std::size_t row = std::size_t(y) * std::size_t(width) * std::size_t(bands);
    for (int x = 0; x < width; ++x) {
      const std::size_t p = row + std::size_t(x) * std::size_t(bands);
      out.push_back(pixels[p + 2]);
      out.push_back(pixels[p + 1]);
      out.push_back(pixels[p]);
    }
    // Adds 0 to 3 bytes: a width of 3 has 9 bytes of pixels in a stride of 12, so 3.
    out.append(stride - 3u * std::uint32_t(width), '\0');
  }
  return out;
}

}  // namespace zelk::vipscodec
