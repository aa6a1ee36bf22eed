// Image helpers: decoding by content, encoding by extension, resizing and the
// other operations the image routes use, the folders of the image store, the
// resize permits, and the pending size tasks of catalogue images.
//
// Decoding looks at the bytes, never the name, and accepts JPEG, PNG, GIF,
// BMP, TIFF and WebP only: the image library's other loaders (documents,
// vector formats, its own formats) stay unreachable from outside files, and
// its untrusted loaders are blocked. A corrupt or truncated file is an error
// value, never a crash. The image library keeps no operation cache (a file
// rewritten at the same path would otherwise be served stale) and runs each
// operation on the caller's thread; callers bound the parallelism with the
// resize permits of the image store.
//
// Image values are cheap to copy (shared, immutable pixels) and safe to use
// from any thread. Operations are lazy: pixels are computed when encoded.
//
// The image library and its dependency tree (some ninety shared libraries)
// are not linked into the server: the first call here loads them from a
// module beside the server binary, or in lib/zelk-media under its prefix, so
// a server that has served no image maps none of them. Without the module
// every call below answers an error saying where it was looked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/clock/clock.h"
#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "internal/util/opened_file.h"

namespace zelk::zelkimage {

// Loads and starts the image library once (later calls do nothing); a
// failure is logged once. Every function below calls it, so explicit use is
// only for start-up ordering.
void Init();

class Image {
 public:
  Image() = default;
  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Empty() const { return !impl_; }

  // The pixels are the image library's own, defined where it is used.
  struct Impl;
  Image(std::shared_ptr<const Impl> impl, int width, int height)
      : impl_(std::move(impl)), width_(width), height_(height) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
  int width_ = 0;
  int height_ = 0;
};

// Larger images are refused from their header (8K posters are 33 million).
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 26;

struct Size {
  int Width = 0;
  int Height = 0;
};

// The decoded image of a file, recognised by content; the open or decode error.
Expected<Image> LoadImage(const std::string& path);
Expected<Image> LoadImageFromBuffer(std::string_view bytes);
// Width and height from the header alone, without decoding the pixels.
Expected<Size> DecodeConfig(const std::string& path);
Expected<Size> DecodeConfigFromBuffer(std::string_view bytes);

// Loads a file already shrunk to fit `width` x `height` (0: free), reading
// only as many pixels as that needs (JPEG and WebP decode at a reduced
// scale). Never enlarges.
Expected<Image> LoadThumbnail(const std::string& path, int width, int height);
Expected<Image> LoadThumbnailFromBuffer(std::string_view bytes, int width, int height);

// Encodes by extension, compared exactly ("." and lower case): ".webp" lossy
// WebP (quality 75 when -1), ".png" PNG, ".gif" GIF, ".bmp" BMP, anything
// else JPEG (quality clamped to 1..100, 75 when -1).
Status ImageEncode(std::string_view ext, int quality, std::string& out, const Image& image);
// The same, written to `out`.
Status ImageEncode(std::string_view ext, int quality, const std::function<Status(std::string_view)>& out,
                   const Image& image);

// Operations; each answers a new image or the error (bad arguments included).
Expected<Image> Resize(const Image& image, int width, int height);  // Lanczos 3
Expected<Image> Crop(const Image& image, int left, int top, int width, int height);
Expected<Image> Blur(const Image& image, double sigma);  // Gaussian
// Adds `delta` (-255..255) to every colour band.
Expected<Image> Brightness(const Image& image, double delta);
// Scales the distance from mid-grey by `factor` (1: unchanged, 0: flat grey).
Expected<Image> Contrast(const Image& image, double factor);
Expected<Image> Flip(const Image& image, bool horizontal);
// An opaque black 8-bit RGB image.
Expected<Image> Black(int width, int height);
// `tile` pasted onto `base` with its top left at (x, y), converted to
// `base`'s bands (alpha flattened onto white); parts outside are cut off.
Expected<Image> Insert(const Image& base, const Image& tile, int x, int y);
// The image computed into memory now: later encodings read no files.
Expected<Image> Render(const Image& image);

// ---- the image store -----------------------------------------------------------

struct HeightWidthCacheItem {
  std::string ItemGuid{};
  bool IsPoster = false;
  bool IsBackdrop = false;
};

// What the image store needs from the catalogue's layers: the metadata and
// cache folders and the writes that record an image's size. Empty members:
// the folder is unknown, size writes are dropped.
struct StoreSources {
  std::function<std::string()> MetaDir{};
  std::function<std::string()> CacheDir{};
  // A size task left the store: raise the item's try counter of that image.
  std::function<void(const HeightWidthCacheItem& item)> IncreaseTry{};
  // A measured size: record it on the item.
  std::function<void(const HeightWidthCacheItem& item, const std::string& hashedPath, int width, int height)>
      RecordSize{};
};

struct StoreOptions {
  StoreSources sources{};
  // Permits that bound decoding, resizing and encoding in the image routes;
  // not positive: processors / 2, at least 1.
  int resizePermits = 0;
  // Pending size tasks expire this long after they were published.
  std::chrono::milliseconds sizeTaskLifetime = std::chrono::minutes(10);
  std::chrono::milliseconds sizeTaskSweep = std::chrono::minutes(13);
  // Background workers recording measured sizes; a full pool drops.
  std::size_t sizeWorkers = 200;
  // Not owned; null reads the process clock.
  const clock::Clock* clock = nullptr;
};

// The image store of the process: its folders, the resize permits, and the
// pending size tasks of catalogue images with the pool that records measured
// sizes. The destructor drops pending tasks without raising their counters
// and waits for the size writes running. Thread-safe.
class ImageStore {
 public:
  explicit ImageStore(StoreOptions options);
  ~ImageStore();
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  // "<meta dir>/img" and "<meta dir>/cache/img"; empty while no metadata
  // directory is known.
  std::string BaseDir() const;
  std::string CacheBaseDir() const;

  // Waits for a resize permit; an error when `stop` is requested first.
  Status AcquirePermit(std::stop_token stop);
  // Gives one back; without one taken logs
  // "releaseImageSrvPermit: no permit to release" and changes nothing.
  void ReleasePermit();
  int Permits() const;

  // Stores a pending size task under "height_width_try_<path>". Whenever a
  // task leaves the store (finished or expired) the item's try counter of
  // that image rises by 1; a replaced task raises nothing.
  void PublishHeightWidthTask(const std::string& hashedPath, const HeightWidthCacheItem& item);
  std::optional<HeightWidthCacheItem> HaveHeightWidthTask(const std::string& hashedPath);
  void FinishHeightWidthTask(const std::string& hashedPath);
  // Records the measured size in the background, unless the item's named
  // lock is held (the task then stays pending) or the pool is full (dropped).
  void SubmitUpdateHeightWidthTask(const HeightWidthCacheItem& item, const std::string& hashedPath, int width,
                                   int height);

  // Sweeps expired size tasks now (the sweep otherwise runs on its own).
  void SweepHeightWidthTasks();
  // Waits until no size write runs.
  void DrainSizeUpdates();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The functions below reach the store bound now: the process binds its own
// from the image listener's start-up step to its stop; a test binds the one
// it builds. A binding must end before its store goes.
using ImageStoreBinding = syncx::Bound<ImageStore>::Binding;
[[nodiscard]] ImageStoreBinding BindImageStore(ImageStore& store);

// The bound store's permits. Without a store bound no permit is given (an
// error) and a release only logs.
Status AcquireImageSrvPermit(std::stop_token stop);
void ReleaseImageSrvPermit();
int ImageSrvPermits();  // 0 without a store

// The bound store's folders; empty without a store.
std::string GetImageBaseDir();
std::string GetImageCacheBaseDir();
// The folder joined with a hashed or relative path ("/b6/15/a.jpg" and
// "b6/15/a.jpg" give the same). Empty when the folder is unknown or when the
// cleaned path would leave the folder or name the folder itself.
std::string GetImageFullFilePath(std::string_view hashedPath);
std::string GetImageCacheFullFilePath(std::string_view hashedPath);

// A file of the bound store's image folder, or of its cache folder, opened
// once and judged by what was opened: a regular file whose real path, taken
// from the descriptor, lies inside that folder. A link swapped in under the
// name after any earlier look at it cannot lead the read out; every byte
// served or decoded must come from the answer. Errors say why.
Expected<util::OpenedFile> OpenImageFile(const std::string& full);
Expected<util::OpenedFile> OpenImageCacheFile(const std::string& full);

// An opened picture is read whole into memory to be decoded: larger files
// are an error (no poster comes near; the pixel bound refuses far less).
inline constexpr std::size_t kMaxImageFileBytes = std::size_t{64} << 20;
// The decoded image, or its width and height from the header, of an opened
// file, read from its descriptor.
Expected<Image> LoadOpenedImage(const util::OpenedFile& file);
Expected<Size> DecodeOpenedConfig(const util::OpenedFile& file);

// The bound store's size tasks; without a store nothing is stored or
// recorded and no task is found.
void PublishHeightWidthTask(const std::string& hashedPath, const HeightWidthCacheItem& item);
std::optional<HeightWidthCacheItem> HaveHeightWidthTask(const std::string& hashedPath);
void FinishHeightWidthTask(const std::string& hashedPath);
void SubmitUpdateHeightWidthTask(const HeightWidthCacheItem& item, const std::string& hashedPath, int width,
                                 int height);

}  // namespace zelk::zelkimage
