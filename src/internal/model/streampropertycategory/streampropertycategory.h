#pragma once

#include "internal/model/text_enum.h"

namespace zelk::streampropertycategory {

struct StreamPropertyCategoryTag {};
using StreamPropertyCategory = model::TextEnum<StreamPropertyCategoryTag>;

// Rows holding the JSON list of playback qualities of a media file.
inline const StreamPropertyCategory Quality{"Quality"};

}  // namespace zelk::streampropertycategory
