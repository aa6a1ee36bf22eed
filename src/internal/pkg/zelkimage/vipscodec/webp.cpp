/*
 * Turns raw RGB or RGBA bytes into a lossy WebP: checks the buffer, copies the pixels into
 * libwebp's picture, encodes into a growing memory buffer and returns that as a string.
 */
#include "internal/pkg/zelkimage/vipscodec/webp.h"

#include <webp/encode.h>

#include <fmt/format.h>

namespace zelk::vipscodec {

Expected<std::string> EncodeWebp(std::string_view pixels, int width, int height, int bands, float quality) {
  // Signs are tested before the casts, as a negative int would become a huge size_t. A 2 x 2 RGBA
  // picture needs 16 bytes; extra bytes are ignored.
  if ((bands != 3 && bands != 4) || width <= 0 || height <= 0 ||
      pixels.size() < std::size_t(width) * std::size_t(height) * std::size_t(bands))
    return Fail("webp: bad pixel buffer");
  WebPConfig config;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, quality) || !WebPValidateConfig(&config))
    return Fail("webp: bad configuration");
  config.lossless = 0;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return Fail("webp: library version mismatch");
  picture.width = width;
  picture.height = height;
  const auto* data = reinterpret_cast<const uint8_t*>(pixels.data());
  const int ok =
      bands == 4 ? WebPPictureImportRGBA(&picture, data, width * 4) : WebPPictureImportRGB(&picture, data, width * 3);
  if (!ok) {
    WebPPictureFree(&picture);
    return Fail("webp: out of memory");
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const int encoded = WebPEncode(&config, &picture);
  const int error = picture.error_code;
  WebPPictureFree(&picture);
  if (!encoded) {
    // A failed encode may have written part of its output, so the buffer is freed here too.
    WebPMemoryWriterClear(&writer);
    return Fail(fmt::format("webp: encode error {}", error));
  }
  std::string out(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  return out;
}

}  // namespace zelk::vipscodec
