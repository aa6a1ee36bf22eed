/*
 * Turns the metadata service's answer about a file into one movie or episode result. Both lookups
 * log a failed exchange with its request as JSON and pass a good answer to Identify, which moves
 * the chosen record out of it. No state is kept between calls.
 */
#include "internal/service/cloud/cloud.h"

#include "infra/zlog/zlog.h"
#include "internal/pkg/clouditem/clouditem.h"

namespace zelk::cloud {

std::pair<std::optional<ScrapResult>, bool> Identify(clouditem::CloudScrapData data) {
  if (data.movie && !data.movie->zelk_id.empty()) {
    // Copied before the move below, so the flag is not read from a moved-from record.
    const bool adult = data.movie->adult;
    return {ScrapResult{.ItemType = "Movie", .CleanData = std::move(data.cleanData), .Movie = std::move(data.movie)},
            adult};
  }
  // A movie with an empty zelk_id falls through to here; season 0 passes, -1 does not.
  if (data.episode && data.episode->season_number >= 0) {
    const bool adult = data.episode->adult;
    return {
        ScrapResult{.ItemType = "Episode", .CleanData = std::move(data.cleanData), .Episode = std::move(data.episode)},
        adult};
  }
  return {std::nullopt, false};
}

std::pair<std::optional<ScrapResult>, bool> ScrapByFileHashAndPathV2(const clouditem::FileScrapReq& req) {
  auto data = clouditem::RequestItem(req);
  if (!data) {
    zlog::Error("scrap by file hash error: {} func=ScrapByFileHashAndPathV2 req={}", data.error().Text(),
                clouditem::ToJson(req).dump());
    // Callers get the same pair as for an unidentified file; only the log tells the two apart.
    return {std::nullopt, false};
  }
  auto result = Identify(std::move(*data));
  if (result.first) {
    // A result may lack CleanData, in which case an empty id is logged.
    zlog::Info("scrap by file hash result zelk id {}",
               result.first->CleanData ? result.first->CleanData->zelkId : std::string());
  }
  return result;
}

std::pair<std::optional<ScrapResult>, bool> ScrapByThirdHash(const clouditem::FileScrapReq& req) {
  auto data = clouditem::SearchByThirdPartyHash(req);
  if (!data) {
    zlog::Error("scrap by third party hash error: {} func=ScrapByThirdHash req={}", data.error().Text(),
                clouditem::ToJson(req).dump());
    return {std::nullopt, false};
  }
  return Identify(std::move(*data));
}

}  // namespace zelk::cloud
