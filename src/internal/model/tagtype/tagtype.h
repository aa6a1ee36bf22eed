// Kinds of item tags, and how a media file was identified.
#pragma once

#include <cstdint>

#include "internal/model/text_enum.h"

namespace zelk::tagtype {

struct TagTypeTag {};
using TagType = model::TextEnum<TagTypeTag>;

inline const TagType Genre{"Genre"};
inline const TagType Locate{"Locate"};
inline const TagType Decade{"Decade"};
inline const TagType Resolution{"Resolution"};
inline const TagType AudioType{"AudioType"};
inline const TagType ColorRange{"ColorRange"};
inline const TagType MatchType{"MatchType"};

using RecognitionStatus = std::int64_t;
inline constexpr RecognitionStatus RecognitionDefault = 1;  // nothing identified the file
inline constexpr RecognitionStatus RecognitionService = 2;  // the metadata service did
inline constexpr RecognitionStatus RecognitionNfo = 3;      // ids of a local NFO file did

}  // namespace zelk::tagtype
