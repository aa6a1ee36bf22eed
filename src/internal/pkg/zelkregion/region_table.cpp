/*
 * Decodes the country table from JSON and derives the region strings of a code from a given table.
 * Decoding is all or nothing: one bad row throws away the rows before it and gives the
 * placeholder, so callers do not see a half-filled table. The lookup accepts the placeholder too,
 * where a real code is simply not found.
 */
#include "internal/pkg/zelkregion/region_table.h"

#include <nlohmann/json.hpp>

namespace zelk::zelkregion {
namespace {

// A missing member reads as empty; a member of another type fails the whole
// table, as a typed decode would.
bool ReadText(const nlohmann::json& row, const char* key, std::string& out) {
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

RegionMap Placeholder() { return RegionMap{{"null", Region{}}}; }

}  // namespace

RegionMap ParseRegionMap(std::string_view json) {
  // With exceptions off, a syntax error yields a discarded value, which is not an object and so
  // ends in the placeholder.
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || doc.empty()) return Placeholder();
  RegionMap map;
  for (const auto& [code, row] : doc.items()) {
    if (!row.is_object()) return Placeholder();
    Region region;
    if (!ReadText(row, "ISO31661", region.ISO31661) || !ReadText(row, "ISO31662", region.ISO31662) ||
        !ReadText(row, "name", region.Name) || !ReadText(row, "continent", region.Continent) ||
        !ReadText(row, "official_name", region.OfficialName)) {
      return Placeholder();
    }
    map.emplace(code, std::move(region));
  }
  return map;
}

std::vector<std::string> RegionStrings(const RegionMap& table, std::string_view code) {
  std::vector<std::string> out{std::string(code)};
  const auto it = table.find(code);
  if (it == table.end()) return out;
  const std::string& continent = it->second.Continent;
  if (continent == "Europe" || continent == "North America" || continent == "South America") {
    out.emplace_back("EA");
  } else if (code == "CN" || code == "HK" || code == "TW") {
    out.emplace_back("MD");
  } else if (!regionGroups().contains(code)) {
    // AU is no group key and gets Others; JP is one and stays alone.
    out.emplace_back("Others");
  }
  return out;
}

}  // namespace zelk::zelkregion
