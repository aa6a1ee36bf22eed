// Show and season records of the episode builder: every episode hangs under
// a Season item, and every Season under a TV item, inside one library.
//
// Two roads reach them. The building road of the scan (GetOrBuildTv,
// GetOrBuildTvSeason) looks a record up and, when it is missing, fetches it
// from the metadata service and commits it with its library link, tags and
// people in one transaction, under the named locks
//   "scraper_" + library + "_zelkId_" + zelk id + "_tv"              (show)
//   "scraper_" + library + "_zelkId_" + zelk id + "_seasonNum_" + n  (season)
// so that many files of one show scraped at once make one show and one
// season per number. The re-identification road (ScrapTV, ScrapTVSeason)
// takes the same locks and hands a newly built row back with its links,
// tags and people for the caller to commit together with the episode, so a
// failed re-identification leaves no show or season behind; the result holds
// the lock until the caller drops it after that commit.
//
// Lock order: an episode's lock, then the show lock, then the season lock.
// Every function is thread-safe; every lookup is bound to one library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/keylock/keylock.h"
#include "internal/model/tagtype/tagtype.h"
#include "internal/pkg/clouditem/records.h"
#include "internal/storage/item.h"
#include "internal/storage/person.h"
#include "internal/storage/tag.h"

namespace zelk::episode {

struct TVScrapResult {
  std::optional<storage::Item> Item{};  // the show, or none
  // Rows to insert with the caller's commit: the show when it was built now.
  std::vector<storage::Item> Items{};
  std::vector<storage::ItemAncestor> ItemAncestors{};
  std::vector<storage::ItemTag> ItemTags{};
  // Re-identification road: the show lock, held while Item is set.
  std::optional<keylock::Lock> Lock{};
};

struct SeasonScrapResult {
  std::optional<storage::Item> Item{};  // the season, or none
  // Rows to insert with the caller's commit: the season when it was built now.
  std::vector<storage::Item> Items{};
  std::vector<storage::ItemAncestor> ItemAncestors{};
  std::vector<storage::ItemPerson> itemPersons{};
  // Re-identification road: the season lock, held while Item is set.
  std::optional<keylock::Lock> Lock{};
};

// The lock keys.
std::string TvLockKey(const std::string& libraryGuid, const std::string& zelkId);
std::string SeasonLockKey(const std::string& libraryGuid, const std::string& zelkId, std::int64_t seasonNumber);

// ---- building road ----------------------------------------------------------------

// The library's show of the zelk id in the language, built and committed
// (with its library link, genre, decade, locate and "MatchType" tags) when
// missing; none when the service gives no show or the commit fails. The
// season number is not used.
std::optional<storage::Item> GetOrBuildTv(const std::string& libraryGuid, const std::string& lan,
                                          const std::string& zelkId, std::int64_t seasonNumber,
                                          tagtype::RecognitionStatus status);

// The season's guid (empty on failure) and the show's guid (empty when
// there is no show). A missing season is built from the season answer, or
// is the unknown season carrying the asked number when the service has no
// season of that number, and is committed with its library link and people;
// a new season asks for the show's search document.
std::pair<std::string, std::string> GetOrBuildTvSeason(const std::string& libraryGuid, const std::string& lan,
                                                       const std::string& zelkId, std::int64_t seasonNumber,
                                                       tagtype::RecognitionStatus status);

// Builds the show (stores nothing). Empty when the service gives no
// identification or no show record.
TVScrapResult ScrapTvV2(const std::string& sourceId, const std::string& source, const std::string& lan,
                        const std::string& libraryGuid);

// Builds the season, or the unknown season when the answer has no season of
// the asked number (stores nothing); none when the request failed.
std::optional<SeasonScrapResult> GetOrderTVSeason(const std::string& sourceId, const std::string& source,
                                                  const storage::Item& show, std::int64_t seasonNumber,
                                                  const std::string& lan, const std::string& libraryGuid);

// ---- re-identification road --------------------------------------------------------

// The library's show that the service names for the source id: the stored
// one (no rows, links or tags), or a new one in Items with its link and tags.
// Empty when the service gives no show.
TVScrapResult ScrapTV(const std::string& sourceId, const std::string& source, const std::string& lan,
                      const std::string& libraryGuid);

// The library's season of the show's zelk id and the number: the stored one,
// or a new one in Items with its link and people; a season the service cannot
// match is the unknown season (number -1 unless a number of 0 or more was
// asked). Empty when the request failed.
SeasonScrapResult ScrapTVSeason(const std::string& sourceId, const std::string& source, const storage::Item& show,
                                std::int64_t seasonNumber, const std::string& lan, const std::string& libraryGuid);

// ---- shared ---------------------------------------------------------------------------

// Gives the show a new create_time (an episode joined it).
void renewTv(const std::string& showGuid);
// Asks the search service to rebuild the show's document.
void rebuildTVIndex(const std::string& showGuid, const std::string& lan);

struct ParentAndGrandTitle {
  std::string Title{};
  std::string ParentTitle{};
  std::int64_t ParentNumberOfSeasons = 0;
  std::int64_t ParentSeasonCount = 0;
};
// For a season's guid: its title, the show's title, the show's stored
// number of seasons and its count of Season items. Empty values for an empty
// or unknown guid; only the title for an item without parent.
ParentAndGrandTitle GetParentAndGrandTitle(const std::string& guid);

}  // namespace zelk::episode
