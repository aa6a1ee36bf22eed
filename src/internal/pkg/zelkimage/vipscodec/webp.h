// WebP encoding through libwebp: lossy, the default preset, the quality
// given. The image library's own WebP writer adds metadata chunks.
#pragma once

#include <string>
#include <string_view>

#include "infra/errors/errors.h"

namespace zelk::vipscodec {

// `pixels` holds width * height * bands bytes (3: RGB, 4: RGBA), top row first.
Expected<std::string> EncodeWebp(std::string_view pixels, int width, int height, int bands, float quality);

}  // namespace zelk::vipscodec
