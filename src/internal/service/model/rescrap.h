// A request to identify one item anew, from the rescrape route or from the
// scan after it recognised an episode whose season still holds plain videos.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::model {

struct ReScrapReq {
  std::string ItemGuid{};  // the item to identify anew
  std::string Title{};
  std::string Source{};    // where the identity comes from, e.g. "zelk_id"
  std::string SourceId{};  // the identifier there
  std::string Type{};      // "Movie" rescrapes a film; any other value a show
  std::int64_t SeasonNumber = 0;
  std::int64_t EpisodeNumber = 0;
  std::string ScrapTVType{};
  std::vector<std::string> MediaGuids{};
  bool IsAuto = false;  // asked by the scan itself: no file hash is sent
};

}  // namespace zelk::model
