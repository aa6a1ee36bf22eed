#include "internal/handler/media_image.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "infra/syncx/singleflight.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/common/image.h"
#include "internal/handler/delivery_files.h"
#include "internal/handler/media_delivery.h"
#include "internal/pkg/clouditem/image.h"
#include "internal/pkg/zelkimage/zelkimage.h"
#include "internal/service/video/thumb.h"
#include "internal/util/opened_file.h"
#include "internal/util/paths.h"

namespace zelk::handler {

// What one resize run found; every request that shared the run answers it.
struct ResizeOutcome {
  int status = 404;
  std::shared_ptr<const util::OpenedFile> file;  // answer this opened file (when bytes is empty)
  std::string bytes;                             // or these bytes
  bool cacheHeaders = false;
  bool clientLeft = false;  // the run's own client left before a permit
};

namespace {

std::string ImageExt(const std::string& path) {
  const std::string_view base = util::Base(path);
  const auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

// Records the image's size on its item when the catalogue waits for it:
// the size of `loaded`, or read from the opened original, or from the
// store's file at `full` opened now.
void NoteImageSize(const std::string& image, const std::string& full, const zelkimage::Image* loaded,
                   const util::OpenedFile* original) {
  const auto task = zelkimage::HaveHeightWidthTask(image);
  if (!task) return;
  if (loaded) {
    zelkimage::SubmitUpdateHeightWidthTask(*task, image, loaded->Width(), loaded->Height());
    return;
  }
  std::optional<util::OpenedFile> opened;
  if (!original) {
    auto file = zelkimage::OpenImageFile(full);
    if (!file) {
      zlog::Debug("image {} not measured: {}", full, file.error().Text());
      return;
    }
    original = &opened.emplace(std::move(*file));
  }
  auto size = zelkimage::DecodeOpenedConfig(*original);
  if (!size) {
    zlog::Error("decode image {} error : {}", full, size.error().Text());
    return;
  }
  zelkimage::SubmitUpdateHeightWidthTask(*task, image, size->Width, size->Height);
}

// Waits for a resize permit until the client leaves.
bool AcquirePermitWhileClientWaits(httpserver::Context& c) {
  std::stop_source stop;
  std::atomic<bool> acquiring{true};
  std::jthread watch([&](std::stop_token own) {
    while (!own.stop_requested() && acquiring.load()) {
      if (c.ClientGone()) {
        stop.request_stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const bool got = zelkimage::AcquireImageSrvPermit(stop.get_token()).has_value();
  acquiring = false;
  watch.request_stop();
  return got;
}

// The target size: a 0 keeps the aspect ratio; both brought within kMaxImageSide.
std::pair<int, int> TargetSize(int width, int height, int srcWidth, int srcHeight) {
  double w = width, h = height;
  if (w == 0) w = std::max(1.0, std::round(h * srcWidth / std::max(1, srcHeight)));
  if (h == 0) h = std::max(1.0, std::round(w * srcHeight / std::max(1, srcWidth)));
  const double scale = std::min({1.0, kMaxImageSide / w, kMaxImageSide / h});
  return {std::max(1, static_cast<int>(std::lround(w * scale))), std::max(1, static_cast<int>(std::lround(h * scale)))};
}

ResizeOutcome RunResize(const std::function<void()>& hook, int width, int height, int quality, const std::string& image,
                        const std::string& full, const std::string& cache, httpserver::Context& c) {
  ResizeOutcome out;
  if (!AcquirePermitWhileClientWaits(c)) {
    out.clientLeft = true;
    return out;
  }
  struct Release {
    ~Release() { zelkimage::ReleaseImageSrvPermit(); }
  } release;
  zlog::Entry()
      .WithField("width", width)
      .WithField("height", height)
      .WithField("quality", quality)
      .WithField("imgFile", image)
      .WithField("func", "ResizeImage")
      .Info("start");
  // Everything served or decoded below comes from this one descriptor.
  auto opened = zelkimage::OpenImageFile(full);
  if (!opened) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(full, ec)) {
      // There, but not a file of the store (a link swapped in): nothing to fetch again.
      zlog::Error("img file {} refused : {}", full, opened.error().Text());
      return out;
    }
    zlog::Error("img file path {} is not exist", full);
    const std::string name(util::Base(full));
    if (name.starts_with("poster-")) {
      video::AsyncRetryVideoThumb(name, full);
    } else {
      workerpool::WorkerPool().Submit([image] { common::ScrapImageWithNoRetry(image, "original", ""); });
      zlog::Debug("rescrap file {} because img file not exist...", full);
    }
    return out;
  }
  auto original = std::make_shared<const util::OpenedFile>(std::move(*opened));
  if (width == 0 && height == 0) {
    NoteImageSize(image, full, nullptr, original.get());
    return {.status = 200, .file = original, .bytes = {}, .cacheHeaders = true, .clientLeft = false};
  }
  if (hook) hook();
  auto loaded = zelkimage::LoadOpenedImage(*original);
  if (!loaded) {
    zlog::Error("load image {} error : {}", full, loaded.error().Text());
    return {.status = 200, .file = original, .bytes = {}, .cacheHeaders = false, .clientLeft = false};
  }
  NoteImageSize(image, full, &*loaded, nullptr);
  const auto [w, h] = TargetSize(width, height, loaded->Width(), loaded->Height());
  auto resized = zelkimage::Resize(*loaded, w, h);
  std::string bytes;
  if (!resized || !zelkimage::ImageEncode(ImageExt(full), quality, bytes, *resized)) {
    zlog::Error("encode image error : {}", resized ? "encode failed" : resized.error().Text());
    return out;
  }
  auto file = ReplacingFile::Create(cache);
  Status written = file ? (*file)->Write(bytes) : Status(std::unexpected(file.error()));
  if (written) written = (*file)->Commit();
  if (!written) zlog::Error("write resize cache file {} error : {}", cache, written.error().Text());
  return {.status = 200, .file = {}, .bytes = std::move(bytes), .cacheHeaders = true, .clientLeft = false};
}

void AnswerResize(httpserver::Context& c, const ResizeOutcome& out, const std::string& contentType) {
  if (out.status != 200) {
    c.String(out.status, "", "");
    c.Response().headers.erase("Content-Type");
    return;
  }
  if (!out.bytes.empty()) {
    if (out.cacheHeaders) respWithCacheControl(c);
    respBytes(c, out.bytes, contentType);
    return;
  }
  // Each request that shared the run streams its own descriptor of the file.
  auto file = out.file ? out.file->Duplicate() : Fail("no file");
  if (!file) {
    zlog::Error("read file error {}", file.error().Text());
    c.String(404, "", "");
    c.Response().headers.erase("Content-Type");
    return;
  }
  if (out.cacheHeaders) respWithCacheControl(c);
  respOpenedFile(c, std::move(*file), contentType);
}

}  // namespace

std::string ImageContentType(const std::string& path) {
  const std::string ext = ImageExt(path);
  if (ext == ".webp") return "image/webp";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".bmp") return "image/bmp";
  return "image/jpeg";
}

void ResizeImage(HandlerState& state, int width, int height, int quality, const std::string& image,
                 httpserver::Context& c) {
  const std::string full = zelkimage::GetImageFullFilePath(image);
  const std::string cache =
      zelkimage::GetImageCacheFullFilePath(fmt::format("{}.{}.{}.{}", image, width, height, quality));
  // Names that leave the store, also through a symbolic link, are not there.
  if (full.empty() || cache.empty() || !RealPathInside(zelkimage::GetImageBaseDir(), full) ||
      !RealPathInside(zelkimage::GetImageCacheBaseDir(), cache)) {
    c.String(404, "", "");
    c.Abort();
    return;
  }
  const std::string contentType = ImageContentType(full);
  // A resize made before, served from the descriptor it was judged by; one
  // that cannot be used is made again.
  if (auto cached = zelkimage::OpenImageCacheFile(cache)) {
    NoteImageSize(image, full, nullptr, nullptr);
    respWithCacheControl(c);
    respOpenedFile(c, std::move(*cached), contentType);
    return;
  }
  auto run = [&] {
    return std::make_shared<const ResizeOutcome>(
        RunResize(state.Options().resizeHook, width, height, quality, image, full, cache, c));
  };
  auto outcome = state.Resizes().Do(cache, run);
  if (outcome->clientLeft) {
    // The shared run's client left; this one may still want the answer.
    if (c.ClientGone()) return;
    outcome = run();
    if (outcome->clientLeft) return;
  }
  AnswerResize(c, *outcome, contentType);
}

void ResizeImageWithoutStorage(int, int, int, const std::string& image, httpserver::Context& c) {
  auto bytes = clouditem::RequestImageWithoutStorage(image, "w300");
  if (!bytes || bytes->empty()) {
    zlog::Error("encode image error : {}", bytes ? "empty image" : bytes.error().Text());
    c.String(404, "", "");
    c.Response().headers.erase("Content-Type");
    return;
  }
  respWithCacheControl(c);
  respBytes(c, std::move(*bytes), ImageContentType(image));
}

}  // namespace zelk::handler
