/*
 * Maps a codec name to its audio class in any letter case; unlisted names, the empty one included,
 * become Others.
 */
#include "internal/model/audiotype/audiotype.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace zelk::audiotype {

AudioType FromCodec(std::string_view codec) {
  std::string lower(codec);
  // std::tolower is undefined for negative values, hence the unsigned char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "aac") return Stereo;
  if (lower == "ac3") return DolbySurround;
  if (lower == "dts") return DTS;
  if (lower == "eac3") return DolbyAtmos;
  if (lower == "dtshd") return DTSHD;
  return Others;
}

}  // namespace zelk::audiotype
