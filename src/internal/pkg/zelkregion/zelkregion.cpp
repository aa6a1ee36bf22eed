/*
 * Holds two process-wide tables, the fixed region groups and the countries, and answers region
 * lookups from them. Each is built on first use and only read afterwards, so the references handed
 * out stay valid and need no lock. A lookup goes through regionMap, which loads the countries if
 * needed, so it works without a set-up call.
 */
#include "internal/pkg/zelkregion/zelkregion.h"

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>

#include "infra/zlog/zlog.h"
#include "internal/pkg/zelkregion/region_table.h"

namespace zelk::zelkregion {

// The ordered type keeps the members as listed; the plain json type would sort them by key.
nlohmann::ordered_json ZelkRegion::ToJson() const {
  return {{"region", Region}, {"cn_name", CNName}, {"en_name", ENName}, {"lan_name", LanName}};
}

const RegionGroupMap& regionGroups() {
  // Process-wide: a constant table, built once from the rows below.
  static const RegionGroupMap groups = [] {
    const std::array<ZelkRegion, 17> rows = {{
        {"MD", "华语", "Mandarin", ""},
        {"EA", "欧美", "Europe and America", ""},
        {"KR", "韩国", "South Korea", ""},
        {"JP", "日本", "Japan", ""},
        {"CN", "中国大陆", "Mainland China", ""},
        {"US", "美国", "USA", ""},
        {"TW", "中国台湾", "Taiwan China", ""},
        {"HK", "中国香港", "HongKong China", ""},
        {"GB", "英国", "UK", ""},
        {"FR", "法国", "France", ""},
        {"DE", "德国", "Germany", ""},
        {"IT", "意大利", "Italy", ""},
        {"ES", "西班牙", "Spain", ""},
        {"IN", "印度", "India", ""},
        {"TH", "泰国", "Thailand", ""},
        {"RU", "俄罗斯", "Russia", ""},
        {"Others", "其他", "Others", ""},
    }};
    RegionGroupMap map;
    for (const auto& row : rows) map.emplace(row.Region, row);
    return map;
  }();
  return groups;
}

namespace {

struct CountryTable {
  std::once_flag once;
  RegionMap map;  // written once under `once`, read-only afterwards
};

CountryTable& Countries() {
  // Process-wide: loaded data, decoded once from the built-in region file and never changed.
  static CountryTable table;
  return table;
}

}  // namespace

void initRegionMap() {
  CountryTable& table = Countries();
  // Concurrent first callers block here until the map is filled. Later calls skip the body, also
  // after a failed decode, since that leaves the placeholder and throws nothing.
  std::call_once(table.once, [&table] {
    table.map = ParseRegionMap(EmbeddedRegionJson());
    // The placeholder key is the sign of a failed decode, as ParseRegionMap returns no error.
    if (table.map.contains("null")) {
      zlog::Error("init region data failed: the built-in region table cannot be decoded");
    } else {
      zlog::Debug("init region data success : {}", table.map.size());
    }
  });
}

const RegionMap& regionMap() {
  initRegionMap();
  return Countries().map;
}

std::vector<std::string> GetZelkRegionStrings(std::string_view code) {
  return RegionStrings(regionMap(), code);
}

}  // namespace zelk::zelkregion
