// Production countries and the region groups clients filter by.
//
// regionGroups() is the fixed table of 17 groups; regionMap() is the country
// table (250 ISO 3166-1 codes with their continent) compiled into the program;
// GetZelkRegionStrings joins them into the region strings an item's location
// tags are made of. Both tables are immutable once loaded and safe to read
// from any thread.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::zelkregion {

// A region group as the tag handlers send it.
struct ZelkRegion {
  std::string Region;  // group key
  std::string CNName;
  std::string ENName;
  std::string LanName;  // empty in every row

  // {"region", "cn_name", "en_name", "lan_name"}.
  nlohmann::ordered_json ToJson() const;
  friend bool operator==(const ZelkRegion&, const ZelkRegion&) = default;
};

// A country row of "region.json".
struct Region {
  std::string ISO31661;  // two-letter code, equal to the row's key
  std::string ISO31662;  // three-letter (alpha-3) code, despite the name
  std::string Name;
  std::string
      Continent;  // "Africa", "Antarctica", "Asia", "Europe", "North America", "Oceania", "South America"
  std::string OfficialName;
  friend bool operator==(const Region&, const Region&) = default;
};

using RegionGroupMap = std::map<std::string, ZelkRegion, std::less<>>;
using RegionMap = std::map<std::string, Region, std::less<>>;

// The 17 region groups by key: "MD", "EA", "KR", "JP", "CN", "US", "TW", "HK",
// "GB", "FR", "DE", "IT", "ES", "IN", "TH", "RU", "Others".
const RegionGroupMap& regionGroups();

// Loads the country table once; later calls return at once. The start-up
// sequence calls it before the library database is opened; concurrent first
// callers wait for the one load. Data that cannot be decoded, or an empty
// table, leaves the single placeholder key "null" so no load is tried again.
void initRegionMap();

// The country table, loaded on first use.
const RegionMap& regionMap();

// The code followed by at most one group key: "EA" for a country of Europe or
// the Americas, "MD" for CN, HK and TW, nothing for the other group keys (KR,
// JP, IN, TH), "Others" for any other country. The lookup is exact and
// case-sensitive; a code not in the country table gives the code alone.
// Moldova's "MD" is a country of Europe and gives ["MD", "EA"].
std::vector<std::string> GetZelkRegionStrings(std::string_view code);

}  // namespace zelk::zelkregion
