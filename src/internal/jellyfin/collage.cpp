#include "internal/jellyfin/collage.h"

#include <algorithm>
#include <optional>

#include "infra/zlog/zlog.h"

namespace zelk::jellyfin {
namespace {

// The poster scaled to the tile's height and cut to its middle columns; one
// narrower than a tile is stretched to fill it.
Expected<zelkimage::Image> CollageTile(const zelkimage::Image& poster) {
  const int w = std::max(
      1, static_cast<int>(static_cast<long long>(poster.Width()) * kCollageTileHeight / std::max(1, poster.Height())));
  auto scaled = zelkimage::Resize(poster, w, kCollageTileHeight);
  if (!scaled) return scaled;
  int d = std::max(0, w / 2 - kCollageTileWidth / 2);
  if (w < d + kCollageTileWidth) d = w - kCollageTileWidth;
  if (d < 0) return zelkimage::Resize(poster, kCollageTileWidth, kCollageTileHeight);
  return zelkimage::Crop(*scaled, d, 0, kCollageTileWidth, kCollageTileHeight);
}

// The tile's lower two thirds, blurred, darkened, flattened and upside down.
Expected<zelkimage::Image> CollageReflection(const zelkimage::Image& tile) {
  constexpr int kTop = 90;
  auto img = zelkimage::Crop(tile, 0, kTop, kCollageTileWidth, kCollageTileHeight - kTop);
  if (img) img = zelkimage::Blur(*img, 8);
  if (img) img = zelkimage::Brightness(*img, -0.2 * 255);
  if (img) img = zelkimage::Contrast(*img, 0.6);
  if (img) img = zelkimage::Flip(*img, false);
  if (img) img = zelkimage::Resize(*img, kCollageTileWidth, kCollageHeight - kCollageTileHeight);
  return img;
}

}  // namespace

Expected<zelkimage::Image> HorizontalConcatImages(const std::vector<std::string>& paths) {
  if (paths.empty()) return Fail("no images to concatenate");
  // Each poster is decoded before it takes a place (operations are lazy: a
  // broken file would otherwise fail the whole collage when it is drawn), so
  // one that cannot be read is left out and the rest close up.
  struct Placed {
    zelkimage::Image tile, reflection;
  };
  std::vector<Placed> placed;
  std::optional<Error> firstFailure;
  for (const auto& path : paths) {
    if (placed.size() == 4) break;
    // Decoded from the descriptor judged inside the store, never by the name again.
    auto opened = zelkimage::OpenImageFile(path);
    auto poster = opened ? zelkimage::LoadOpenedImage(*opened) : Fail(opened.error());
    auto tile = poster ? CollageTile(*poster) : poster;
    if (tile) tile = zelkimage::Render(*tile);
    auto reflection = tile ? CollageReflection(*tile) : tile;
    if (!reflection) {
      zlog::Warn("poster {} left out of the collage: {}", path, reflection.error().Text());
      if (!firstFailure) firstFailure = reflection.error();
      continue;
    }
    placed.push_back({std::move(*tile), std::move(*reflection)});
  }
  if (placed.empty()) return Fail(*firstFailure);
  const int n = static_cast<int>(placed.size());
  auto canvas = zelkimage::Black(kCollageWidth, kCollageHeight);
  int x = (kCollageWidth - kCollageTileWidth * n) / 2;
  for (int i = 0; i < n && canvas; ++i, x += kCollageTileWidth) {
    canvas = zelkimage::Insert(*canvas, placed[i].tile, x, 0);
    if (canvas) canvas = zelkimage::Insert(*canvas, placed[i].reflection, x, kCollageTileHeight);
  }
  if (!canvas) return canvas;
  // Cached collages are encoded again and again: decode the posters once.
  return zelkimage::Render(*canvas);
}

Status EncodeCollage(const zelkimage::Image& collage, std::string& out) {
  return zelkimage::ImageEncode(".jpg", 85, out, collage);
}

}  // namespace zelk::jellyfin
