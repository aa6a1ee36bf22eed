// The boundary between the image helpers and the code on the image library
// (vipscodec), which the server loads as a module on first use and other
// programs link in whole. Both sides are built together from one tree, so C++
// types cross it; the entry point's name carries a version, raised whenever
// this class changes, so that a module left over from another build is
// refused instead of called with the wrong layout.
//
// The functions mirror the public ones in zelkimage.h, with the same
// contracts; the module keeps no state outside the image library itself.
#pragma once

#include <string>
#include <string_view>

#include "infra/errors/errors.h"
#include "internal/pkg/zelkimage/zelkimage.h"

namespace zelk::zelkimage {

class Codec {
 public:
  // Starts the image library; called once, before any other call.
  virtual Status Start() = 0;

  virtual Expected<Image> LoadImage(const std::string& path) = 0;
  virtual Expected<Image> LoadImageFromBuffer(std::string_view bytes) = 0;
  virtual Expected<Size> DecodeConfig(const std::string& path) = 0;
  virtual Expected<Size> DecodeConfigFromBuffer(std::string_view bytes) = 0;
  virtual Expected<Image> LoadThumbnail(const std::string& path, int width, int height) = 0;
  virtual Expected<Image> LoadThumbnailFromBuffer(std::string_view bytes, int width, int height) = 0;
  virtual Status Encode(std::string_view ext, int quality, std::string& out, const Image& image) = 0;
  virtual Expected<Image> Resize(const Image& image, int width, int height) = 0;
  virtual Expected<Image> Crop(const Image& image, int left, int top, int width, int height) = 0;
  virtual Expected<Image> Blur(const Image& image, double sigma) = 0;
  virtual Expected<Image> Brightness(const Image& image, double delta) = 0;
  virtual Expected<Image> Contrast(const Image& image, double factor) = 0;
  virtual Expected<Image> Flip(const Image& image, bool horizontal) = 0;
  virtual Expected<Image> Black(int width, int height) = 0;
  virtual Expected<Image> Insert(const Image& base, const Image& tile, int x, int y) = 0;
  virtual Expected<Image> Render(const Image& image) = 0;

 protected:
  // Never deleted through this interface: the one instance lives as long as
  // the process.
  ~Codec() = default;
};

// The name of the entry point below, which the loader looks up in the module.
inline constexpr const char* kCodecEntryName = "ZelkImageCodecV1";

}  // namespace zelk::zelkimage

// The entry point: the process's one codec, defined by vipscodec.
extern "C" zelk::zelkimage::Codec* ZelkImageCodecV1();
