/*
 * Defines the stream kinds as lowercase texts in an enumeration type of their own.
 */
#pragma once

#include "internal/model/text_enum.h"

namespace zelk::streamtype {

struct StreamTypeTag {};
using StreamType = model::TextEnum<StreamTypeTag>;

inline const StreamType Video{"video"};
inline const StreamType Audio{"audio"};
inline const StreamType Subtitle{"subtitle"};

}  // namespace zelk::streamtype
