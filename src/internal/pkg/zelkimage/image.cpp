// The image helpers' side of the boundary: finds the codec (linked in, or
// loaded from its module on first use) and hands every call to it.
#include <dlfcn.h>

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "infra/zlog/zlog.h"
#include "internal/pkg/zelkimage/codec.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/util/opened_file.h"

// Defined only where the codec is linked into the program (tests and tools);
// in the server it stays null and the module is loaded instead.
#pragma weak ZelkImageCodecV1

namespace zelk::zelkimage {

namespace {

namespace fs = std::filesystem;

// Where the module may be: beside the program (the build tree) and in
// lib/zelk-media under the program's prefix (an installed server).
std::vector<fs::path> ImageModuleCandidates() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const fs::path dir = exe.parent_path();
  return {dir / ZELK_IMAGE_MODULE_NAME, dir.parent_path() / ZELK_IMAGE_MODULE_LIBDIR / ZELK_IMAGE_MODULE_NAME};
}

Expected<Codec*> LoadImageModule() {
  if (ZelkImageCodecV1 != nullptr) return ZelkImageCodecV1();
  std::string looked;
  for (const fs::path& path : ImageModuleCandidates()) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      looked += (looked.empty() ? "" : ", ") + path.string();
      continue;
    }
    // Never closed: images made by the module live as long as their holders.
    // Local, so that the image library's symbols never bind others' calls.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return Fail(fmt::format("load image module {}: {}", path.string(), ::dlerror()));
    auto* entry = reinterpret_cast<Codec* (*)()>(::dlsym(module, kCodecEntryName));
    if (entry == nullptr)
      return Fail(
          fmt::format("image module {} lacks {}: it was built from another version", path.string(), kCodecEntryName));
    return entry();
  }
  return Fail(fmt::format("image module {} not found (looked in {})", ZELK_IMAGE_MODULE_NAME,
                          looked.empty() ? "no folder: the program's path is unknown" : looked));
}

// The started codec, or why there is none; settled by the first call.
// Process-wide: the module is loaded and the image library started once for
// the process and never stopped (a stopped library cannot start again).
const Expected<Codec*>& StartedCodec() {
  static const Expected<Codec*> codec = []() -> Expected<Codec*> {
    auto loaded = LoadImageModule();
    if (loaded) {
      if (auto s = (*loaded)->Start(); !s) loaded = Fail(s.error());
    }
    if (!loaded) {
      zlog::Error("image library unavailable: {}", loaded.error().Text());
      return Fail(loaded.error().Wrap("image library unavailable"));
    }
    zlog::Info("image library loaded");
    return loaded;
  }();
  return codec;
}

// Runs `call` on the codec, or answers why there is none.
template <typename Call>
auto WithCodec(Call call) -> decltype(call(std::declval<Codec&>())) {
  const auto& codec = StartedCodec();
  if (!codec) return Fail(codec.error());
  return call(**codec);
}

}  // namespace

void Init() {
  StartedCodec();
}

Expected<Image> LoadImage(const std::string& path) {
  return WithCodec([&](Codec& c) { return c.LoadImage(path); });
}
Expected<Image> LoadImageFromBuffer(std::string_view bytes) {
  return WithCodec([&](Codec& c) { return c.LoadImageFromBuffer(bytes); });
}
Expected<Size> DecodeConfig(const std::string& path) {
  return WithCodec([&](Codec& c) { return c.DecodeConfig(path); });
}
Expected<Size> DecodeConfigFromBuffer(std::string_view bytes) {
  return WithCodec([&](Codec& c) { return c.DecodeConfigFromBuffer(bytes); });
}
Expected<Image> LoadOpenedImage(const util::OpenedFile& file) {
  auto bytes = util::ReadOpened(file, kMaxImageFileBytes);
  if (!bytes) return Fail(bytes.error());
  return LoadImageFromBuffer(*bytes);
}
Expected<Size> DecodeOpenedConfig(const util::OpenedFile& file) {
  auto bytes = util::ReadOpened(file, kMaxImageFileBytes);
  if (!bytes) return Fail(bytes.error());
  return DecodeConfigFromBuffer(*bytes);
}
Expected<Image> LoadThumbnail(const std::string& path, int width, int height) {
  return WithCodec([&](Codec& c) { return c.LoadThumbnail(path, width, height); });
}
Expected<Image> LoadThumbnailFromBuffer(std::string_view bytes, int width, int height) {
  return WithCodec([&](Codec& c) { return c.LoadThumbnailFromBuffer(bytes, width, height); });
}

Status ImageEncode(std::string_view ext, int quality, std::string& out, const Image& image) {
  return WithCodec([&](Codec& c) { return c.Encode(ext, quality, out, image); });
}
Status ImageEncode(std::string_view ext, int quality, const std::function<Status(std::string_view)>& out,
                   const Image& image) {
  std::string bytes;
  if (auto s = ImageEncode(ext, quality, bytes, image); !s) return s;
  return out(bytes);
}

Expected<Image> Resize(const Image& image, int width, int height) {
  return WithCodec([&](Codec& c) { return c.Resize(image, width, height); });
}
Expected<Image> Crop(const Image& image, int left, int top, int width, int height) {
  return WithCodec([&](Codec& c) { return c.Crop(image, left, top, width, height); });
}
Expected<Image> Blur(const Image& image, double sigma) {
  return WithCodec([&](Codec& c) { return c.Blur(image, sigma); });
}
Expected<Image> Brightness(const Image& image, double delta) {
  return WithCodec([&](Codec& c) { return c.Brightness(image, delta); });
}
Expected<Image> Contrast(const Image& image, double factor) {
  return WithCodec([&](Codec& c) { return c.Contrast(image, factor); });
}
Expected<Image> Flip(const Image& image, bool horizontal) {
  return WithCodec([&](Codec& c) { return c.Flip(image, horizontal); });
}
Expected<Image> Black(int width, int height) {
  return WithCodec([&](Codec& c) { return c.Black(width, height); });
}
Expected<Image> Insert(const Image& base, const Image& tile, int x, int y) {
  return WithCodec([&](Codec& c) { return c.Insert(base, tile, x, y); });
}
Expected<Image> Render(const Image& image) {
  return WithCodec([&](Codec& c) { return c.Render(image); });
}

}  // namespace zelk::zelkimage
