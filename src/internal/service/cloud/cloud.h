// The identification entry points of the scan: ask the metadata service what
// a media file is. A movie with a zelk id wins; else an episode with a season
// number of 0 or more; else nothing. The adult flag of the chosen record is
// returned beside it; whether an adult result is kept is the caller's call.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/pkg/clouditem/records.h"

namespace zelk::cloud {

// The identification handed to the builders.
struct ScrapResult {
  std::string ItemGuid{};                           // left empty here
  std::string ItemType{};                           // "Movie" or "Episode"
  std::optional<clouditem::CleanData> CleanData{};  // absent when the service sent null
  std::optional<clouditem::TvEpisode> Episode{};
  std::optional<clouditem::Movie> Movie{};
};

// Through "/search/item" (two attempts). None on a failed exchange or when
// nothing was identified.
std::pair<std::optional<ScrapResult>, bool> ScrapByFileHashAndPathV2(const clouditem::FileScrapReq& req);
// Through "/search/byThirdPartyHash" (one attempt).
std::pair<std::optional<ScrapResult>, bool> ScrapByThirdHash(const clouditem::FileScrapReq& req);

// The decision alone, on an answer's data.
std::pair<std::optional<ScrapResult>, bool> Identify(clouditem::CloudScrapData data);

}  // namespace zelk::cloud
