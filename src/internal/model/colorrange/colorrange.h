#pragma once

#include <string_view>

#include "internal/model/text_enum.h"

namespace zelk::colorrange {

struct ColorRangeTag {};
using ColorRange = model::TextEnum<ColorRangeTag>;

inline const ColorRange HDR10{"HDR10"};
inline const ColorRange HLG{"HLG"};
inline const ColorRange SDR{"SDR"};
inline const ColorRange DolbyVision{"DolbyVision"};
inline const ColorRange Others{"Others"};

// The media service's report when it is one of the known classes, else "Others".
inline ColorRange FromReport(std::string_view report) {
  for (const ColorRange* c : {&HDR10, &HLG, &SDR, &DolbyVision}) {
    if (c->Name() == report) return *c;
  }
  return Others;
}

}  // namespace zelk::colorrange
