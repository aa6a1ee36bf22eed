/*
 * Checks the library map without a database: items and settings rows are made in memory, turned
 * into a map by BuildMediaDBMap and, for the lookups, installed in a local MediaMap with Replace.
 * The first test looks at the built keys and the copied settings, the second at prefix and guid
 * lookups and at emptying the map.
 */
#include "internal/service/scan_1_map.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/storage/item.h"
#include "internal/storage/library.h"

namespace zelk::service {
namespace {

// Fills the fields that end up in a config; Title stays empty, since the build uses it for its log
// line alone.
storage::Item Library(std::string guid, std::string paths, std::string lan = "en") {
  storage::Item item;
  item.Guid = std::move(guid);
  item.Path = std::move(paths);
  item.Lan = std::move(lan);
  return item;
}

// Sorting frees the expectations from key order. Duplicates are kept, so a library returned twice
// would fail the comparison.
std::vector<std::string> Guids(const std::vector<model::MediaDBConfig>& configs) {
  std::vector<std::string> guids;
  for (const auto& c : configs) guids.push_back(c.Guid);
  std::sort(guids.begin(), guids.end());
  return guids;
}

TEST(MediaMap, BuildsKeysWithOneSlashAndCopiesTheSettings) {
  // The empty piece between the two commas must not become a folder, and the second folder already
  // has its slash.
  const auto films = Library("L1", "/vol1/films,,/vol2/more/", "zh");
  const auto shared = Library("L2", "/vol1/films");
  const auto bare = Library("L3", "");
  storage::MediadbConfig settings;
  settings.AudoScrapSubtitle = 1;
  settings.SubtitleLan = "en";
  settings.Category = "Others";
  settings.IncludeAdult = true;
  settings.AutoProgressThumb = 1;
  settings.SkipFilesize = 3;
  // The sources hold plain pointers, so the items and the settings are named locals that outlive
  // the call.
  const MediaDBMap map = BuildMediaDBMap({{&films, &settings}, {&shared, nullptr}, {&bare, nullptr}});

  // L1 gives two keys, L2 shares the first of them and L3 has no folder at all, which leaves two.
  ASSERT_EQ(map.size(), 2u);
  ASSERT_EQ(map.at("/vol1/films/").size(), 2u);
  // Index 0 is L1 because the libraries under a key keep the order in which they were passed in.
  const auto& first = map.at("/vol1/films/")[0];
  EXPECT_EQ(first.Guid, "L1");
  EXPECT_EQ(first.Path, "/vol1/films/");
  EXPECT_EQ(first.Lan, "zh");
  EXPECT_EQ(first.AutoScrapSubtitle, 1);
  EXPECT_EQ(first.SubtitleLan, "en");
  EXPECT_EQ(first.Category, "Others");
  EXPECT_TRUE(first.IncludeAdult);
  EXPECT_EQ(first.AutoProgressThumb, 1);
  EXPECT_EQ(first.SkipFilesize, 3);
  // Without a settings row the settings are zero.
  const auto& second = map.at("/vol1/films/")[1];
  EXPECT_EQ(second.Guid, "L2");
  EXPECT_EQ(second.Category, "");
  EXPECT_EQ(second.SkipFilesize, 0);
  EXPECT_EQ(map.at("/vol2/more/")[0].Guid, "L1");  // already ends in "/"
}

TEST(MediaMap, PrefixAndGuidLookups) {
  const auto ab = Library("AB", "/a/b");
  const auto abc = Library("ABC", "/a/bc");
  const auto a = Library("A", "/a");
  MediaMap map;
  // The three folders are nested or share leading bytes, so a prefix test without the closing
  // slash would put "/a/bc/x.mkv" into "/a/b" as well.
  map.Replace(BuildMediaDBMap({{&ab, nullptr}, {&abc, nullptr}, {&a, nullptr}}));

  struct Case {
    const char* path;
    std::vector<std::string> guids;
  } cases[] = {
      {"/a/b/x.mkv", {"A", "AB"}},
      {"/a/bc/x.mkv", {"A", "ABC"}},
      {"/a/b", {"A"}},  // the folder itself, without its "/", is only in /a
      {"/a/b/", {"A", "AB"}},
      {"/ab/x.mkv", {}},
      {"/A/b/x.mkv", {}},  // case counts
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Guids(map.GetMediaDBConfigHavePrefixPath(c.path)), c.guids) << c.path;

  ASSERT_TRUE(map.GetMediaDBConfigByGuid("ABC"));
  EXPECT_EQ(map.GetMediaDBConfigByGuid("ABC")->Path, "/a/bc/");
  EXPECT_FALSE(map.GetMediaDBConfigByGuid("nope"));
  auto paths = map.GetPathList();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/", "/a/b/", "/a/bc/"}));

  // An empty map replaces the old one whole; no earlier key or guid may survive.
  map.Replace({});
  EXPECT_TRUE(map.GetPathList().empty());
  EXPECT_FALSE(map.GetMediaDBConfigByGuid("AB"));
}

}  // namespace
}  // namespace zelk::service
