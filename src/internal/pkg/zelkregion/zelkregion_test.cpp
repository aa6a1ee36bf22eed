/*
 * Checks the region strings, the embedded country table and the group table against values written
 * out here, so a change to the data has to be repeated in these lists. The built-in data is
 * reached through the public functions. Broken data goes straight to ParseRegionMap and
 * RegionStrings, which take their input as arguments and leave the process-wide country table
 * alone.
 */
#include "internal/pkg/zelkregion/zelkregion.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/zelkregion/region_table.h"

namespace zelk::zelkregion {
namespace {

using Strings = std::vector<std::string>;

TEST(ZelkRegionTest, RegionStringsOfCodes) {
  // The cases reach each branch of the lookup. BR and TR get EA by continent; MO lies in Asia and
  // is no group key, so it gets Others; ZZ, cn and Others are not in the country table and come
  // back alone, the last one although it is a group key.
  const struct {
    const char* code;
    Strings want;
  } cases[] = {
      {"GB", {"GB", "EA"}},
      {"US", {"US", "EA"}},
      {"BR", {"BR", "EA"}},
      {"RU", {"RU", "EA"}},
      {"TR", {"TR", "EA"}},
      {"CA", {"CA", "EA"}},
      {"CN", {"CN", "MD"}},
      {"HK", {"HK", "MD"}},
      {"TW", {"TW", "MD"}},
      {"MO", {"MO", "Others"}},
      {"JP", {"JP"}},
      {"KR", {"KR"}},
      {"IN", {"IN"}},
      {"TH", {"TH"}},
      {"AU", {"AU", "Others"}},
      {"AQ", {"AQ", "Others"}},
      {"UM", {"UM", "Others"}},
      {"XK", {"XK", "EA"}},
      // Moldova shares its code with the Mandarin group key and is a European country.
      {"MD", {"MD", "EA"}},
      {"", {""}},
      {"cn", {"cn"}},
      {"Others", {"Others"}},
      {"ZZ", {"ZZ"}},
  };
  for (const auto& c : cases) EXPECT_EQ(GetZelkRegionStrings(c.code), c.want) << c.code;
}

TEST(ZelkRegionTest, CountryTableHoldsEveryRowByContinent) {
  const RegionMap& table = regionMap();
  ASSERT_EQ(table.size(), 250u);
  std::map<std::string, std::set<std::string>> byContinent;
  for (const auto& [code, region] : table) {
    EXPECT_EQ(region.ISO31661, code);
    EXPECT_EQ(region.ISO31662.size(), 3u) << code;
    EXPECT_FALSE(region.Name.empty()) << code;
    EXPECT_FALSE(region.OfficialName.empty()) << code;
    byContinent[region.Continent].insert(code);
  }
  const auto split = [](const char* codes) {
    std::set<std::string> out;
    std::istringstream in(codes);
    for (std::string c; in >> c;) out.insert(c);
    return out;
  };
  // The count stands beside the list because split fills a set, where a code typed twice would
  // vanish unnoticed. The counts add up to the whole table: 55 + 41 + 14 + 50 + 58 + 27 + 5 = 250.
  const std::map<std::string, std::pair<std::size_t, std::set<std::string>>> want = {
      {"Europe",
       {55, split("AD AL AT AX AZ BA BE BG BY CH CY CZ DE DK EE ES FI FO FR GB GG GI GR HR HU IE IM IS IT JE "
                  "LI LT LU LV MC MD ME MK MT NL NO PL PT RO RS RU SE SI SJ SK SM TR UA VA XK")}},
      {"North America",
       {41, split("AG AI AW BB BL BM BQ BS BZ CA CR CU CW DM DO GD GL GP GT HN HT JM KN KY LC MF MQ MS MX NI "
                  "PA PM PR SV SX TC TT US VC VG VI")}},
      {"South America", {14, split("AR BO BR CL CO EC FK GF GY PE PY SR UY VE")}},
      {"Asia",
       {50, split("AE AF AM BD BH BN BT CC CN CX GE HK ID IL IN IO IQ IR JO JP KG KH KP KR KW KZ LA LB LK MM "
                  "MN MO MV MY NP OM PH PK PS QA SA SG SY TH TJ TM TW UZ VN YE")}},
      {"Africa",
       {58, split("AO BF BI BJ BW CD CF CG CI CM CV DJ DZ EG EH ER ET GA GH GM GN GQ GW KE KM LR LS LY MA MG "
                  "ML MR MU MW MZ NA NE NG RE RW SC SD SH SL SN SO SS ST SZ TD TG TN TZ UG YT ZA ZM ZW")}},
      {"Oceania",
       {27, split("AS AU CK FJ FM GU KI MH MP NC NF NR NU NZ PF PG PN PW SB TK TL TO TV UM VU WF WS")}},
      {"Antarctica", {5, split("AQ BV GS HM TF")}},
  };
  // The loop below visits only the expected continents, so an extra or misspelt one in the data is
  // caught by this size check.
  ASSERT_EQ(byContinent.size(), want.size());
  for (const auto& [continent, expected] : want) {
    EXPECT_EQ(byContinent[continent].size(), expected.first) << continent;
    EXPECT_EQ(byContinent[continent], expected.second) << continent;
  }
}

TEST(ZelkRegionTest, TellingRows) {
  const struct {
    const char* code;
    const char* alpha3;
    const char* name;
    const char* continent;
  } rows[] = {
      {"CN", "CHN", "China", "Asia"},
      {"HK", "HKG", "Hong Kong", "Asia"},
      {"TW", "TWN", "Taiwan", "Asia"},
      {"MO", "MAC", "Macau", "Asia"},
      {"RU", "RUS", "Russia", "Europe"},
      {"TR", "TUR", "Turkey", "Europe"},
      {"XK", "UNK", "Kosovo", "Europe"},
      {"MD", "MDA", "Moldova", "Europe"},
      {"US", "USA", "United States", "North America"},
      {"UM", "UMI", "United States Minor Outlying Islands", "Oceania"},
      {"AX", "ALA", "Åland Islands", "Europe"},
      {"RE", "REU", "Réunion", "Africa"},
  };
  for (const auto& r : rows) {
    const auto it = regionMap().find(r.code);
    // Ends the test before an end iterator could be dereferenced below. Both calls return the same
    // map, so the iterators may be compared.
    ASSERT_NE(it, regionMap().end()) << r.code;
    EXPECT_EQ(it->second.ISO31662, r.alpha3);
    EXPECT_EQ(it->second.Name, r.name);
    EXPECT_EQ(it->second.Continent, r.continent);
  }
}

TEST(ZelkRegionTest, RegionGroups) {
  const RegionGroupMap& groups = regionGroups();
  ASSERT_EQ(groups.size(), 17u);
  for (const auto& [key, group] : groups) {
    EXPECT_EQ(group.Region, key);
    EXPECT_FALSE(group.CNName.empty()) << key;
    EXPECT_FALSE(group.ENName.empty()) << key;
    EXPECT_TRUE(group.LanName.empty()) << key;
  }
  EXPECT_EQ(groups.at("MD"), (ZelkRegion{"MD", "华语", "Mandarin", ""}));
  EXPECT_EQ(groups.at("EA"), (ZelkRegion{"EA", "欧美", "Europe and America", ""}));
  EXPECT_EQ(groups.at("Others"), (ZelkRegion{"Others", "其他", "Others", ""}));
  EXPECT_EQ(groups.at("HK").ENName, "HongKong China");
  // Compares the text, so the order of the members counts too, not only their values.
  EXPECT_EQ(groups.at("MD").ToJson().dump(),
            R"({"region":"MD","cn_name":"华语","en_name":"Mandarin","lan_name":""})");
}

TEST(ZelkRegionTest, UnusableDataLeavesOnlyThePlaceholder) {
  // The first two inputs do not parse, the third is an empty object, the fourth is an array, and
  // the last two hold a row and a member of the wrong type.
  for (const char* json : {"", "not json", "{}", "[]", R"({"CN": 5})", R"({"CN": {"continent": 1}})"}) {
    const RegionMap table = ParseRegionMap(json);
    ASSERT_EQ(table.size(), 1u) << json;
    EXPECT_TRUE(table.contains("null")) << json;
    // Not even CN gets its group here: the code is missing from the placeholder table, and the
    // lookup ends before the group checks.
    for (const char* code : {"CN", "GB", "JP", "AU"}) EXPECT_EQ(RegionStrings(table, code), Strings{code});
  }
}

TEST(ZelkRegionTest, EmbeddedDataIsTheCommittedFileInOneLine) {
  const std::string_view json = EmbeddedRegionJson();
  EXPECT_EQ(json.find('\n'), std::string_view::npos);
  // These 70 characters end at the opening quote of the continent value; they fix the order of the
  // members and the lack of spaces.
  EXPECT_EQ(json.substr(0, 70), R"({"AD":{"ISO31661":"AD","ISO31662":"AND","name":"Andorra","continent":")");
}

TEST(ZelkRegionConcurrencyTest, FirstCallersShareOneLoad) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and none of them moves.
  // The joins come before the reads, so no lock is needed.
  std::vector<const RegionMap*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] {
      seen[i] = &regionMap();
      EXPECT_EQ(GetZelkRegionStrings("CN"), (Strings{"CN", "MD"}));
    });
  for (auto& t : threads) t.join();
  // Equal addresses show that the callers share one map and did not get copies.
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0]->size(), 250u);
}

}  // namespace
}  // namespace zelk::zelkregion
