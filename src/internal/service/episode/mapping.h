// The catalogue rows of shows, seasons and episodes made from the metadata
// service's records. Each new row gets a new guid and the times of now; a
// row's images are queued for download as the row is made.
#pragma once

#include <cstdint>
#include <string>

#include "infra/zlog/zlog.h"
#include "internal/pkg/clouditem/records.h"
#include "internal/storage/item.h"

namespace zelk::episode {

// The builder's log entry (module "episodeBuilder").
const zlog::Entry& EpisodeLog();

// The show of a show answer, for the zelk id and language.
storage::Item ShowItem(const clouditem::Tv& tv, const clouditem::CleanData& id, const std::string& zelkId,
                       const std::string& lan);
// The season of a season answer; `show` (may be null) is its parent and
// lends it its posters when the season has none.
storage::Item SeasonItem(const clouditem::TvSeason& season, const clouditem::CleanData& id, const std::string& lan,
                         const storage::Item* show);
// The season of a show that the service cannot match: season number -1,
// the show's ids and posters.
storage::Item UnknownSeason(const storage::Item& show, const std::string& lan);
// The episode of an episode answer, under `guid` (a new one when empty); no
// parent yet. Without a still its posters stay empty.
storage::Item EpisodeItem(const clouditem::TvEpisode& episode, const clouditem::CleanData& id, const std::string& guid,
                          const std::string& lan, const std::string& filename);

// The link of an item to its library.
storage::ItemAncestor LibraryLink(const std::string& itemGuid, const std::string& libraryGuid, std::int64_t now);

}  // namespace zelk::episode
