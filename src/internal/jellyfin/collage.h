// The picture of a library, which has none of its own: up to four of its
// posters side by side over a mirrored, darkened reflection, on a 640 x 360
// black canvas, kept five minutes in the process cache.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/pkg/zelkimage/zelkimage.h"

namespace zelk::jellyfin {

inline constexpr int kCollageWidth = 640;
inline constexpr int kCollageHeight = 360;
inline constexpr int kCollageTileWidth = 160;
inline constexpr int kCollageTileHeight = 270;

// The collage of the posters at these full paths of the image store (the
// first four that can be read and decoded; the others, and files that are
// not the store's own, are left out), computed into memory; "no images to
// concatenate" without any path, or the first poster's open or decode error
// when none can be used.
Expected<zelkimage::Image> HorizontalConcatImages(const std::vector<std::string>& paths);

// The collage as JPEG at quality 85, complete before anything is sent.
Status EncodeCollage(const zelkimage::Image& collage, std::string& out);

}  // namespace zelk::jellyfin
