// Decoding, encoding and operations on libvips: the other side of the image
// helpers' boundary. Everything here runs inside the module or the program
// that links it in, so it logs nothing (the server's logger lives on the other
// side) and reports every failure as an error value.
#include <vips/vips8>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <vector>

#include "internal/pkg/zelkimage/codec.h"
#include "internal/pkg/zelkimage/vipscodec/bmp.h"
#include "internal/pkg/zelkimage/vipscodec/webp.h"

namespace zelk::zelkimage {

struct Image::Impl {
  vips::VImage img;
};

}  // namespace zelk::zelkimage

namespace zelk::vipscodec {

namespace {

using vips::VError;
using vips::VImage;
using zelkimage::Image;
using zelkimage::kMaxPixels;
using zelkimage::Size;

Image Wrap(VImage img) {
  const int width = img.width(), height = img.height();
  return Image(std::make_shared<const Image::Impl>(Image::Impl{std::move(img)}), width, height);
}

Error VipsFailure(std::string_view what, const std::exception& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  vips_error_clear();
  return Error::Plain(fmt::format("{}: {}", what, text));
}

// The loaders a file may reach, by the operation names the buffer sniffer
// answers. Everything else (documents, vector images, raw matrices, the
// library's own formats) is refused even when the library could read it.
bool AllowedLoader(const char* name) {
  if (name == nullptr) return false;
  static constexpr std::array kAllowed = {"VipsForeignLoadJpeg", "VipsForeignLoadPng",  "VipsForeignLoadNsgif",
                                          "VipsForeignLoadGif",  "VipsForeignLoadTiff", "VipsForeignLoadWebp"};
  for (const char* prefix : kAllowed) {
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

// The same formats' file loaders, asked one by one. The library's own search
// asks every loader it has, and the slide readers among them open each file
// as a database to see whether it is one: a megabyte allocated and a
// database opened per image, for formats refused anyway.
constexpr std::array kFileLoaders = {"jpegload", "pngload", "gifload", "tiffload", "webpload"};

const char* FileLoader(const std::string& path) {
  for (const char* name : kFileLoaders) {
    if (vips_foreign_is_a(name, path.c_str())) return name;
  }
  vips_error_clear();
  return nullptr;
}

bool LooksBmp(std::string_view head) {
  return head.size() >= 2 && head[0] == 'B' && head[1] == 'M';
}

// Reads the first bytes of a file, for the BMP sniff.
Expected<std::string> Head(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  char buf[2] = {};
  const auto n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  return std::string(buf, n);
}

Expected<std::string> ReadAll(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
    out.append(buf, n);
    if (out.size() > kMaxBmpBytes) break;
  }
  std::fclose(f);
  return out;
}

// Which kind of source a load reads.
struct Source {
  const std::string* path = nullptr;
  std::string_view bytes{};
};

// Checks the loader the content selects; BMP is ours, so it answers true in
// `bmp` instead. For a file, `loader` is the file loader to call.
Status CheckLoader(const Source& src, bool& bmp, const char** loader = nullptr) {
  bmp = false;
  if (src.path) {
    auto head = Head(*src.path);
    if (!head) return Fail(head.error());
    if (LooksBmp(*head)) return bmp = true, Status();
    const char* found = FileLoader(*src.path);
    if (found == nullptr) return Fail(fmt::format("{}: unsupported image format", *src.path));
    if (loader != nullptr) *loader = found;
    return {};
  }
  if (LooksBmp(src.bytes)) return bmp = true, Status();
  const char* sniffed = vips_foreign_find_load_buffer(src.bytes.data(), src.bytes.size());
  vips_error_clear();
  if (!AllowedLoader(sniffed)) return Fail("unsupported image format");
  return {};
}

Expected<VImage> LoadBmp(const Source& src) {
  std::string owned;
  std::string_view bytes = src.bytes;
  if (src.path) {
    auto all = ReadAll(*src.path);
    if (!all) return Fail(all.error());
    owned = std::move(*all);
    bytes = owned;
  }
  auto pixels = DecodeBmp(bytes);
  if (!pixels) return Fail(pixels.error());
  try {
    // A copy the image owns: the pixel buffer goes out of scope here.
    VipsImage* img = vips_image_new_from_memory_copy(pixels->pixels.data(), pixels->pixels.size(), pixels->width,
                                                     pixels->height, pixels->bands, VIPS_FORMAT_UCHAR);
    if (img == nullptr) throw VError();
    img->Type = VIPS_INTERPRETATION_sRGB;
    return VImage(img);
  } catch (const VError& e) {
    return Fail(VipsFailure("bmp", e));
  }
}

// A source owning a copy of the bytes: images load lazily and may outlive
// the caller's buffer.
vips::VSource OwnedSource(std::string_view bytes) {
  VipsBlob* blob = vips_blob_copy(bytes.data(), bytes.size());
  vips::VSource source = vips::VSource::new_from_blob(blob);
  vips_area_unref(VIPS_AREA(blob));
  return source;
}

// Rejects sizes no poster has before any pixel is decoded: a forged header
// must not make the decoder allocate or work through billions of pixels.
Status CheckDimensions(const VImage& img) {
  if (std::uint64_t(img.width()) * std::uint64_t(img.height()) > kMaxPixels)
    return Fail(fmt::format("image of {}x{} pixels is too large", img.width(), img.height()));
  return {};
}

// A fully checked load: the header now, and with `fail_on` set, truncated
// or corrupt pixel data fails where it is first read.
Expected<VImage> Load(const Source& src) {
  bool bmp = false;
  const char* loader = nullptr;
  if (auto s = CheckLoader(src, bmp, &loader); !s) return Fail(s.error());
  if (bmp) return LoadBmp(src);
  try {
    auto opts = VImage::option()->set("access", VIPS_ACCESS_RANDOM)->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
    VImage img;
    if (src.path) {
      // The loader found above, called by name: the library's own search
      // would ask every loader again.
      VImage::call(loader, opts->set("filename", src.path->c_str())->set("out", &img));
    } else {
      img = VImage::new_from_source(OwnedSource(src.bytes), "", opts);
    }
    if (auto s = CheckDimensions(img); !s) return Fail(s.error());
    return img;
  } catch (const VError& e) {
    return Fail(VipsFailure("decode image", e));
  }
}

Expected<VImage> Thumbnail(const Source& src, int width, int height) {
  bool bmp = false;
  if (auto s = CheckLoader(src, bmp); !s) return Fail(s.error());
  const int w = width > 0 ? width : VIPS_MAX_COORD;
  // Each call takes ownership of its options, so they are made at the call:
  // options made before a step that throws would leak.
  auto options = [&] {
    // The loader's own switch: the thumbnail's "fail_on" does not reach it.
    auto opts = VImage::option()->set("size", VIPS_SIZE_DOWN)->set("option_string", "fail_on=truncated");
    if (height > 0) opts->set("height", height);
    return opts;
  };
  try {
    if (bmp) {
      auto img = LoadBmp(src);
      if (!img) return img;
      return img->thumbnail_image(w, options());
    }
    // The header first, to refuse forged sizes before decoding.
    vips::VSource source = src.path ? vips::VSource::new_from_file(src.path->c_str()) : OwnedSource(src.bytes);
    VImage header = VImage::new_from_source(source, "", VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    if (auto s = CheckDimensions(header); !s) return Fail(s.error());
    return VImage::thumbnail_source(source, w, options());
  } catch (const VError& e) {
    return Fail(VipsFailure("thumbnail", e));
  }
}

// 8-bit sRGB or grey, what every encoder here takes.
VImage EightBit(VImage img) {
  const auto interp = img.interpretation();
  if (interp == VIPS_INTERPRETATION_CMYK || interp == VIPS_INTERPRETATION_LAB || interp == VIPS_INTERPRETATION_RGB16 ||
      interp == VIPS_INTERPRETATION_scRGB || interp == VIPS_INTERPRETATION_GREY16) {
    img = img.colourspace(img.bands() <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
  }
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  return img;
}

VImage Opaque(VImage img) {
  if (img.has_alpha()) img = img.flatten(VImage::option()->set("background", std::vector<double>{255, 255, 255}));
  return img;
}

std::string ToBuffer(const VImage& img, const char* suffix, vips::VOption* opts) {
  void* buf = nullptr;
  std::size_t size = 0;
  img.write_to_buffer(suffix, &buf, &size, opts);
  std::string out(static_cast<const char*>(buf), size);
  g_free(buf);
  return out;
}

// The pixels as 8-bit RGB, or RGBA when `alpha` (the image must have one).
std::string Pixels(VImage img, bool alpha) {
  if (!alpha) img = Opaque(img);
  if (img.bands() < 3) img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  if (img.bands() > (alpha ? 4 : 3)) img = img.extract_band(0, VImage::option()->set("n", alpha ? 4 : 3));
  std::size_t size = 0;
  void* mem = img.write_to_memory(&size);
  std::string out(static_cast<const char*>(mem), size);
  g_free(mem);
  return out;
}

int Quality(int q) {
  if (q == -1) return 75;
  return q < 1 ? 1 : (q > 100 ? 100 : q);
}

template <typename Fn>
Expected<Image> Op(const char* what, const Image& image, Fn fn) {
  if (image.Empty()) return Fail(fmt::format("{}: empty image", what));
  try {
    return Wrap(fn(image.impl().img));
  } catch (const VError& e) {
    return Fail(VipsFailure(what, e));
  }
}

// Applies a * v + b to the colour bands, alpha untouched, back to 8 bits.
VImage LinearColour(const VImage& img, double a, double b) {
  const int colour = img.has_alpha() ? img.bands() - 1 : img.bands();
  std::vector<double> as(img.bands(), 1.0), bs(img.bands(), 0.0);
  for (int i = 0; i < colour; ++i) as[i] = a, bs[i] = b;
  return img.linear(as, bs).cast(img.format());
}

// The image library behind the helpers' boundary; stateless, so one
// instance serves every thread.
class VipsCodec final : public zelkimage::Codec {
 public:
  Status Start() override;
  Expected<Image> LoadImage(const std::string& path) override;
  Expected<Image> LoadImageFromBuffer(std::string_view bytes) override;
  Expected<Size> DecodeConfig(const std::string& path) override;
  Expected<Size> DecodeConfigFromBuffer(std::string_view bytes) override;
  Expected<Image> LoadThumbnail(const std::string& path, int width, int height) override;
  Expected<Image> LoadThumbnailFromBuffer(std::string_view bytes, int width, int height) override;
  Status Encode(std::string_view ext, int quality, std::string& out, const Image& image) override;
  Expected<Image> Resize(const Image& image, int width, int height) override;
  Expected<Image> Crop(const Image& image, int left, int top, int width, int height) override;
  Expected<Image> Blur(const Image& image, double sigma) override;
  Expected<Image> Brightness(const Image& image, double delta) override;
  Expected<Image> Contrast(const Image& image, double factor) override;
  Expected<Image> Flip(const Image& image, bool horizontal) override;
  Expected<Image> Black(int width, int height) override;
  Expected<Image> Insert(const Image& base, const Image& tile, int x, int y) override;
  Expected<Image> Render(const Image& image) override;
};

}  // namespace

Status VipsCodec::Start() {
  if (VIPS_INIT("zelk-media") != 0) {
    std::string text = vips_error_buffer();
    vips_error_clear();
    return Fail(fmt::format("image library start failed: {}", text));
  }
  // No operation cache: it keys on file names, so an image rewritten at the
  // same path would be answered from the cache.
  vips_cache_set_max(0);
  vips_cache_set_max_mem(0);
  vips_cache_set_max_files(0);
  // The callers already run in parallel under the resize permits.
  vips_concurrency_set(1);
  vips_block_untrusted_set(TRUE);
  return {};
}

Expected<Image> VipsCodec::LoadImage(const std::string& path) {
  auto img = Load({.path = &path});
  if (!img) return Fail(img.error());
  return Wrap(std::move(*img));
}
Expected<Image> VipsCodec::LoadImageFromBuffer(std::string_view bytes) {
  auto img = Load({.bytes = bytes});
  if (!img) return Fail(img.error());
  return Wrap(std::move(*img));
}

Expected<Size> VipsCodec::DecodeConfig(const std::string& path) {
  auto img = Load({.path = &path});  // the header only: pixels are read lazily
  if (!img) return Fail(img.error());
  return Size{img->width(), img->height()};
}
Expected<Size> VipsCodec::DecodeConfigFromBuffer(std::string_view bytes) {
  auto img = Load({.bytes = bytes});
  if (!img) return Fail(img.error());
  return Size{img->width(), img->height()};
}

namespace {
// The shrunk pixels are rendered once into memory: the source is read in one
// sequential pass, and the small result can then be used any number of times.
Expected<Image> Rendered(Expected<VImage> img) {
  if (!img) return Fail(img.error());
  try {
    return Wrap(img->copy_memory());
  } catch (const VError& e) {
    return Fail(VipsFailure("thumbnail", e));
  }
}
}  // namespace

Expected<Image> VipsCodec::LoadThumbnail(const std::string& path, int width, int height) {
  return Rendered(Thumbnail({.path = &path}, width, height));
}
Expected<Image> VipsCodec::LoadThumbnailFromBuffer(std::string_view bytes, int width, int height) {
  return Rendered(Thumbnail({.bytes = bytes}, width, height));
}

Status VipsCodec::Encode(std::string_view ext, int quality, std::string& out, const Image& image) {
  if (image.Empty()) return Fail("encode: empty image");
  try {
    VImage img = EightBit(image.impl().img);
    if (ext == ".webp") {
      auto pixels = Pixels(img, img.has_alpha());
      auto webp = EncodeWebp(pixels, img.width(), img.height(), img.has_alpha() ? 4 : 3,
                             static_cast<float>(quality == -1 ? 75 : quality));
      if (!webp) return Fail(webp.error());
      out = std::move(*webp);
    } else if (ext == ".png") {
      out = ToBuffer(img, ".png", VImage::option());
    } else if (ext == ".gif") {
      out = ToBuffer(img, ".gif", VImage::option());
    } else if (ext == ".bmp") {
      out = EncodeBmp(Pixels(img, false), img.width(), img.height(), 3);
    } else {
      out = ToBuffer(Opaque(img), ".jpg", VImage::option()->set("Q", Quality(quality))->set("strip", true));
    }
    return {};
  } catch (const VError& e) {
    return Fail(VipsFailure("encode image", e));
  }
}

Expected<Image> VipsCodec::Resize(const Image& image, int width, int height) {
  if (width <= 0 || height <= 0) return Fail("resize: width and height must be positive");
  return Op("resize", image, [&](const VImage& img) {
    return img.resize(static_cast<double>(width) / img.width(),
                      VImage::option()
                          ->set("vscale", static_cast<double>(height) / img.height())
                          ->set("kernel", VIPS_KERNEL_LANCZOS3));
  });
}

Expected<Image> VipsCodec::Crop(const Image& image, int left, int top, int width, int height) {
  if (!image.Empty() && (left < 0 || top < 0 || width <= 0 || height <= 0 || left > image.Width() - width ||
                         top > image.Height() - height))
    return Fail(
        fmt::format("crop: {}x{}+{}+{} outside {}x{}", width, height, left, top, image.Width(), image.Height()));
  return Op("crop", image, [&](const VImage& img) { return img.extract_area(left, top, width, height); });
}

Expected<Image> VipsCodec::Blur(const Image& image, double sigma) {
  if (!(sigma > 0)) return Fail("blur: sigma must be positive");
  return Op("blur", image, [&](const VImage& img) { return img.gaussblur(sigma).cast(img.format()); });
}

Expected<Image> VipsCodec::Brightness(const Image& image, double delta) {
  return Op("brightness", image, [&](const VImage& img) { return LinearColour(img, 1.0, delta); });
}

Expected<Image> VipsCodec::Contrast(const Image& image, double factor) {
  if (factor < 0) return Fail("contrast: factor must not be negative");
  return Op("contrast", image, [&](const VImage& img) { return LinearColour(img, factor, 128.0 * (1.0 - factor)); });
}

Expected<Image> VipsCodec::Flip(const Image& image, bool horizontal) {
  return Op("flip", image, [&](const VImage& img) {
    return img.flip(horizontal ? VIPS_DIRECTION_HORIZONTAL : VIPS_DIRECTION_VERTICAL);
  });
}

Expected<Image> VipsCodec::Black(int width, int height) {
  if (width <= 0 || height <= 0) return Fail("black: width and height must be positive");
  try {
    return Wrap(VImage::black(width, height, VImage::option()->set("bands", 3))
                    .cast(VIPS_FORMAT_UCHAR)
                    .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
  } catch (const VError& e) {
    return Fail(VipsFailure("black", e));
  }
}

Expected<Image> VipsCodec::Insert(const Image& base, const Image& tile, int x, int y) {
  if (tile.Empty()) return Fail("insert: empty tile");
  return Op("insert", base, [&](const VImage& img) {
    VImage sub = Opaque(EightBit(tile.impl().img));
    if (img.bands() >= 3 && sub.bands() < 3) sub = sub.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.bands() < 3 && sub.bands() >= 3) sub = sub.colourspace(VIPS_INTERPRETATION_B_W);
    return img.insert(sub.cast(img.format()), x, y);
  });
}

Expected<Image> VipsCodec::Render(const Image& image) {
  return Op("render", image, [](const VImage& img) { return img.copy_memory(); });
}

}  // namespace zelk::vipscodec

extern "C" __attribute__((visibility("default"))) zelk::zelkimage::Codec* ZelkImageCodecV1() {
  // Process-wide: the module's one entry object; it holds no state of its own.
  static zelk::vipscodec::VipsCodec codec;
  return &codec;
}
