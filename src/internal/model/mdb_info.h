// The information of one media library that nearly every list, detail and
// folder request needs (built and cached by the library-information cache).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::model {

struct MdbInfo {
  std::string Guid{};
  std::string Name{};
  std::string Category{};  // "Others" marks a library browsed by folder
  std::vector<std::string> DirList{};
  std::string Lan{};
  std::int64_t AutoScrapSubtitle = 0;
  bool IncludeAdult = false;
  std::string SubtitleLan{};
  std::vector<std::string> Posters{};
  std::int64_t ViewType = 0;
  std::int64_t LastUpdateTime = 0;
  std::int64_t SortNum = 0;
  std::int64_t AutoProgressThumb = 0;
  std::int64_t SkipFilesize = 0;

  // Members in field order; "include_adult" only when true.
  nlohmann::ordered_json ToJson() const;
  friend bool operator==(const MdbInfo&, const MdbInfo&) = default;
};

}  // namespace zelk::model
