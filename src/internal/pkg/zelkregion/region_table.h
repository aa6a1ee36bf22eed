// The pure steps behind the country table, apart so tests can feed their own
// data.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/zelkregion/zelkregion.h"

namespace zelk::zelkregion {

// "region.json" as compiled into the program.
std::string_view EmbeddedRegionJson();

// Decodes a "region.json" object. Anything that is not an object of country
// records, or an empty object, gives the placeholder {"null": {}}.
RegionMap ParseRegionMap(std::string_view json);

// GetZelkRegionStrings over the given table.
std::vector<std::string> RegionStrings(const RegionMap& table, std::string_view code);

}  // namespace zelk::zelkregion
