// Image lookups of the catalogue for the image routes.
#pragma once

#include <string>

namespace zelk::image {

// The item's stored poster (its hashed path), or empty when no item has
// that guid.
std::string GetPosterFilePath(const std::string& guid);

}  // namespace zelk::image
