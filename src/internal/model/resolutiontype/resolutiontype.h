// Quality classes of video streams.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/model/text_enum.h"

namespace zelk::resolutiontype {

struct ResolutionTypeTag {};
using ResolutionType = model::TextEnum<ResolutionTypeTag>;

inline const ResolutionType R8k{"8k"};
inline const ResolutionType R4k{"4k"};
inline const ResolutionType R1080p{"1080p"};
inline const ResolutionType R1080i{"1080i"};
inline const ResolutionType R720p{"720p"};
inline const ResolutionType R720i{"720i"};
inline const ResolutionType R480p{"480p"};
inline const ResolutionType R480i{"480i"};
inline const ResolutionType R360p{"360p"};
inline const ResolutionType R360i{"360i"};
inline const ResolutionType Others{"Others"};

// The class of a video stream from its width; the numeric classes carry "p"
// for progressive streams and "i" otherwise.
ResolutionType FromWidth(std::int64_t width, bool progressive);

// Rank for ordering video streams, higher is better; 0 for anything unlisted.
std::int64_t Rank(std::string_view resolution);

}  // namespace zelk::resolutiontype
