#pragma once

#include <string_view>

#include "internal/model/text_enum.h"

namespace zelk::audiotype {

struct AudioTypeTag {};
using AudioType = model::TextEnum<AudioTypeTag>;

inline const AudioType Stereo{"Stereo"};
inline const AudioType DolbySurround{"DolbySurround"};
inline const AudioType DTS{"DTS"};
inline const AudioType DolbyAtmos{"DolbyAtmos"};
inline const AudioType DTSHD{"DTS-HD"};
inline const AudioType Others{"Others"};

// The class of an audio stream from its codec name (any letter case).
AudioType FromCodec(std::string_view codec);

}  // namespace zelk::audiotype
