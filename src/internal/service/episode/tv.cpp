/*
 * Turns metadata answers into show and season rows in two ways that share the helpers at the top.
 * GetOrBuildTv and GetOrBuildTvSeason look up, fetch and commit by themselves, show first and
 * season second. ScrapTV and ScrapTVSeason fetch first, then lock and look up, and return
 * uncommitted rows with the lock still held. On both roads the lookup happens under a named lock
 * that must outlive the commit, or two files of one show could each insert a row. The remaining
 * functions renew a show's creation time, request its search document and read titles.
 */
#include "internal/service/episode/tv.h"

#include <fmt/format.h>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/cache/item/item.h"
#include "internal/common/built_commit.h"
#include "internal/common/item_tag.h"
#include "internal/pkg/clouditem/clouditem.h"
#include "internal/service/episode/mapping.h"
#include "internal/service/person/person.h"
#include "internal/service/search/search.h"
#include "internal/storage/commit.h"
#include "internal/storage/item_lookup.h"

namespace zelk::episode {

namespace {

const zlog::Entry& TvLog() {
  static const zlog::Entry log = zlog::Entry().WithField("module", "tvBuilder");
  return log;
}
const zlog::Entry& SeasonLog() {
  static const zlog::Entry log = zlog::Entry().WithField("module", "seasonBuilder");
  return log;
}

// A show answer with its identification, or none (logged as its
// callers expect).
std::optional<clouditem::CloudScrapData> RequestTv(const std::string& sourceId, const std::string& source,
                                                   const std::string& lan) {
  // The id may be in any naming that source states: "zelk_id" on the building road, or for example
  // "tmdb_id" when re-identifying.
  auto answer = clouditem::RequestTVDetail({.SourceId = sourceId, .Language = lan, .Source = source});
  // A show without zelk id could never be found again: every file would add one.
  if (!answer || !answer->cleanData || answer->cleanData->zelkId.empty()) {
    zlog::Debug("scrap tv {} {} nil{}", source, sourceId, answer ? "" : " : " + answer.error().Text());
    return std::nullopt;
  }
  zlog::Debug("send build index - detail {} {}", source, sourceId);
  if (!answer->tv) {
    zlog::Error("request tv detail {} {} err : {}", sourceId, lan, "");
    return std::nullopt;
  }
  // Moved out because the answer sits in a different wrapper than the return type; a plain
  // dereference would copy the whole record.
  return std::move(*answer);
}

// The show built now, its library link and its genre, decade and locate tags.
TVScrapResult BuildShow(const clouditem::CloudScrapData& answer, const std::string& lan,
                        const std::string& libraryGuid) {
  TVScrapResult result;
  // The link and the tags below refer to this row by its guid, so it has to be mapped first.
  storage::Item show = ShowItem(*answer.tv, *answer.cleanData, answer.cleanData->zelkId, lan);
  result.ItemAncestors.push_back(LibraryLink(show.Guid, libraryGuid, show.CreateTime));
  result.ItemTags = common::GetItemTagFromGenres(show.Guid, answer.tv->genres);
  // The decade comes from the mapped row's release date: 2011-04-17 gives "2010s".
  for (auto& t : common::GetDecadeTag(show.Guid, show.ReleaseDate)) result.ItemTags.push_back(std::move(t));
  for (auto& t : common::GetLocateTag(show.Guid, answer.tv->production_countries))
    result.ItemTags.push_back(std::move(t));
  // Moved last, since the lines above still read the guid, creation time and release date.
  result.Item = std::move(show);
  return result;
}

std::vector<storage::ItemPerson> SeasonPeople(const std::string& guid, const std::string& lan,
                                              const std::optional<clouditem::MovieCredits>& credits) {
  // Absent credits are passed on as a null pointer. The pointer refers into the caller's answer,
  // which must stay alive during the call.
  return person::ItemPeople(guid, lan, credits ? &*credits : nullptr);
}

// The status is stored as its decimal number in text, so RecognitionService becomes "2".
storage::ItemTag MatchTag(const std::string& guid, tagtype::RecognitionStatus status) {
  return storage::ItemTag{.ItemGuid = guid, .Tag = std::to_string(status), .Type = tagtype::MatchType};
}

// The whole row of a looked-up item (the id lookups read a few columns).
storage::Item WholeRow(storage::Item found) {
  // If the second read finds nothing, the caller gets its own partial row back, so the result is
  // never missing.
  if (auto row = item::Item::GetByGuid(found.Guid)) return *row;
  return found;
}

}  // namespace

// For library "lib" and id "z" the key is "scraper_lib_zelkId_z_tv". The language is not part of
// it, although the lookups filter by language, so builds of one show in two languages wait for
// each other.
std::string TvLockKey(const std::string& libraryGuid, const std::string& zelkId) {
  return "scraper_" + libraryGuid + "_zelkId_" + zelkId + "_tv";
}

// For library "lib", id "z" and season 1 the key is "scraper_lib_zelkId_z_seasonNum_1". Different
// seasons of one show therefore do not block each other.
std::string SeasonLockKey(const std::string& libraryGuid, const std::string& zelkId, std::int64_t seasonNumber) {
  return "scraper_" + libraryGuid + "_zelkId_" + zelkId + "_seasonNum_" + std::to_string(seasonNumber);
}

// ---- building road ----------------------------------------------------------------

std::optional<storage::Item> GetOrBuildTv(const std::string& libraryGuid, const std::string& lan,
                                          const std::string& zelkId, std::int64_t /*seasonNumber*/,
                                          tagtype::RecognitionStatus status) {
  // Taken before the lookup and held until return, so the check, the request and the commit act as
  // one step for this show. A second caller then finds the committed row.
  auto lock = keylock::LockNamed(TvLockKey(libraryGuid, zelkId));
  if (auto found = storage::GetItemByZelkId(zelkId, itemtype::TV, lan, libraryGuid)) {
    (void)item::Item::CreateTagIfNotExist(found->Guid, status);
    return found;
  }
  // ScrapTvV2 takes no lock, so it can run under the one held here; ScrapTV would ask for the same
  // key again.
  TVScrapResult built = ScrapTvV2(zelkId, "zelk_id", lan, libraryGuid);
  if (!built.Item) {
    TvLog().Error("ScrapTV failed, zelkId: {}", zelkId);
    return std::nullopt;
  }
  // Added before the commit so that the show and its match tag are stored together.
  built.ItemTags.push_back(MatchTag(built.Item->Guid, status));
  // The row is copied into the commit because it is returned below, while the links and tags are
  // not needed again and are moved.
  if (auto r = common::CommitBuilt(storage::CommitParts{
          .items = {*built.Item}, .ancestors = std::move(built.ItemAncestors), .tags = std::move(built.ItemTags)});
      !r) {
    TvLog().Error("CommitItemV2 failed, zelkId: {}, error: {}", zelkId, r.error().Text());
    return std::nullopt;
  }
  (void)item::Item::CreateTagIfNotExist(built.Item->Guid, status);
  return built.Item;
}

// Works in two separately committed steps. The show lock is released when GetOrBuildTv returns,
// before the season lock is taken. If the season step fails, the show stays stored and its guid is
// still returned, as {"", show guid}.
std::pair<std::string, std::string> GetOrBuildTvSeason(const std::string& libraryGuid, const std::string& lan,
                                                       const std::string& zelkId, std::int64_t seasonNumber,
                                                       tagtype::RecognitionStatus status) {
  auto show = GetOrBuildTv(libraryGuid, lan, zelkId, seasonNumber, status);
  if (!show) {
    SeasonLog().Error("GetOrBuildTv failed, zelkId: {}", zelkId);
    return {};
  }
  auto lock = keylock::LockNamed(SeasonLockKey(libraryGuid, zelkId, seasonNumber));
  // A stored season ends the call here, with no season request and no new search document.
  if (auto found = storage::GetItemByZelkIdAndSeasonNumber(zelkId, seasonNumber, itemtype::Season, lan, libraryGuid))
    return {found->Guid, show->Guid};

  // A new season may take the show's posters and ids: read the whole row.
  auto built = GetOrderTVSeason(zelkId, "zelk_id", WholeRow(*show), seasonNumber, lan, libraryGuid);
  // None means that the request failed. A season the service does not have still arrives here as a
  // row, the unknown season.
  if (!built || !built->Item) {
    SeasonLog().Error("ScrapTVSeason failed, zelkId: {}", zelkId);
    return {"", show->Guid};
  }
  // Copied now, because the row is moved into the commit and its guid is needed afterwards.
  const std::string seasonGuid = built->Item->Guid;
  if (auto r = common::CommitBuilt(storage::CommitParts{.items = {std::move(*built->Item)},
                                                        .itemPersons = std::move(built->itemPersons),
                                                        .ancestors = std::move(built->ItemAncestors)});
      !r) {
    SeasonLog().Error("CommitItemV2 failed, zelkId: {}, error: {}", zelkId, r.error().Text());
    return {"", show->Guid};
  }
  SeasonLog().Info("ScrapTVSeason success, zelkId: {}", zelkId);
  // Sent after the commit, so that the new season is already stored when the document is rebuilt.
  // GetOrBuildTv sends no such request itself.
  rebuildTVIndex(show->Guid, lan);
  (void)item::Item::CreateTagIfNotExist(seasonGuid, status);
  return {seasonGuid, show->Guid};
}

// Does no lookup and takes no lock, so the caller must do both, as GetOrBuildTv does. Items and
// Lock stay empty in the result; the show is in Item alone.
TVScrapResult ScrapTvV2(const std::string& sourceId, const std::string& source, const std::string& lan,
                        const std::string& libraryGuid) {
  auto answer = RequestTv(sourceId, source, lan);
  if (!answer) return {};
  return BuildShow(*answer, lan, libraryGuid);
}

std::optional<SeasonScrapResult> GetOrderTVSeason(const std::string& sourceId, const std::string& source,
                                                  const storage::Item& show, std::int64_t seasonNumber,
                                                  const std::string& lan, const std::string& libraryGuid) {
  // The failure of this request is kept apart from a missing season: none lets a later file try
  // again, while an unknown season is committed by the caller.
  auto answer =
      clouditem::RequestSeasonDetail({.SourceId = sourceId, .Language = lan, .Source = source, .Season = seasonNumber});
  if (!answer) {
    zlog::Error("request season detail {} {} {} err : {}", sourceId, seasonNumber, lan, answer.error().Text());
    return std::nullopt;
  }
  SeasonScrapResult result;
  // The number is compared because the service may answer with another season. If season 2 is
  // asked and season 1 comes back, storing season 1 would leave the lookup for 2 missing, and the
  // next file would add the row again.
  if (answer->cleanData && answer->season && answer->season->season_number == seasonNumber) {
    storage::Item season = SeasonItem(*answer->season, *answer->cleanData, lan, &show);
    result.ItemAncestors.push_back(LibraryLink(season.Guid, libraryGuid, season.CreateTime));
    // Reads the guid, so it must come before the row is moved into the result.
    result.itemPersons = SeasonPeople(season.Guid, lan, answer->season->credits);
    result.Item = std::move(season);
  } else {
    storage::Item season = UnknownSeason(show, lan);
    // The asked number replaces the unknown season's own, so the next lookup by that number finds
    // this row. No people are added, as there are no credits to take them from.
    season.SeasonNumber = seasonNumber;
    result.ItemAncestors.push_back(LibraryLink(season.Guid, libraryGuid, season.CreateTime));
    result.Item = std::move(season);
  }
  return result;
}

// ---- re-identification road --------------------------------------------------------

TVScrapResult ScrapTV(const std::string& sourceId, const std::string& source, const std::string& lan,
                      const std::string& libraryGuid) {
  // Requested before locking, because the lock key needs the zelk id and the caller may know just
  // another service's id.
  auto answer = RequestTv(sourceId, source, lan);
  if (!answer) return {};
  const std::string zelkId = answer->cleanData->zelkId;
  auto lock = keylock::LockNamed(TvLockKey(libraryGuid, zelkId));
  // Looked up under the lock, since another thread may have stored the show while the request was
  // running.
  if (auto found = storage::GetItemByZelkId(zelkId, itemtype::TV, lan, libraryGuid)) {
    zlog::Debug("scrap tv {} {} from cache", source, sourceId);
    // The fetched answer is dropped in favour of the stored row. Items stays empty, which tells
    // the caller that there is no show to insert.
    return TVScrapResult{.Item = WholeRow(*found), .Lock = std::move(lock)};
  }
  TVScrapResult built = BuildShow(*answer, lan, libraryGuid);
  // A copy goes into the rows to insert, while Item stays set for building the season and episode
  // from it.
  built.Items.push_back(*built.Item);
  // Handing over the lock keeps it past this return. If it ended here, another thread could build
  // the same show before the caller commits.
  built.Lock = std::move(lock);
  return built;
}

SeasonScrapResult ScrapTVSeason(const std::string& sourceId, const std::string& source, const storage::Item& show,
                                std::int64_t seasonNumber, const std::string& lan, const std::string& libraryGuid) {
  auto answer =
      clouditem::RequestSeasonDetail({.SourceId = sourceId, .Language = lan, .Source = source, .Season = seasonNumber});
  if (!answer) {
    zlog::Error("request season detail {} {} {} err : {}", sourceId, seasonNumber, lan, answer.error().Text());
    return {};
  }
  // A season answer without a season record is a season the service cannot
  // match: the unknown season, as without identification.
  const bool matched = answer->cleanData && answer->season;
  // The row is built before the lock is taken, because its zelk id and season number form the lock
  // key. It is thrown away if a stored season turns up.
  storage::Item season =
      matched ? SeasonItem(*answer->season, *answer->cleanData, lan, &show) : UnknownSeason(show, lan);
  // Season 0 is a valid number and is kept, like 4. A negative request leaves the unknown season's
  // own number in place.
  if (!matched && seasonNumber >= 0) season.SeasonNumber = seasonNumber;

  auto lock = keylock::LockNamed(SeasonLockKey(libraryGuid, season.ZelkId, season.SeasonNumber));
  // Searches with the same id and number as the lock key, so the lock covers exactly the row that
  // is looked for.
  if (auto found = storage::GetItemByZelkIdAndSeasonNumber(season.ZelkId, season.SeasonNumber, itemtype::Season, lan,
                                                           libraryGuid))
    return SeasonScrapResult{.Item = WholeRow(*found), .Lock = std::move(lock)};

  SeasonScrapResult result;
  result.ItemAncestors.push_back(LibraryLink(season.Guid, libraryGuid, season.CreateTime));
  if (matched) {
    result.itemPersons = SeasonPeople(season.Guid, lan, answer->season->credits);
    zlog::Debug("scrap item {} and item persons count {}", season.Guid, result.itemPersons.size());
  }
  // Copied here before the move on the next line empties the local row.
  result.Items.push_back(season);
  result.Item = std::move(season);
  result.Lock = std::move(lock);
  return result;
}

// ---- shared ---------------------------------------------------------------------------

void renewTv(const std::string& showGuid) {
  if (showGuid.empty()) {
    zlog::Error("renew tv guid is empty");
    return;
  }
  // Passes a row holding just the guid and the current time in milliseconds. A failed update is
  // logged and not reported to the caller.
  if (auto r = storage::UpdateItemByGuid(storage::Item{.Guid = showGuid, .CreateTime = clock::NowMillis()}); !r)
    zlog::Error("renew tv {} error : {}", showGuid, r.error().Text());
}

void rebuildTVIndex(const std::string& showGuid, const std::string& lan) {
  if (showGuid.empty()) return;
  zlog::Debug("send build index : {} {} {}", showGuid, itemtype::TV.Name(), lan);
  search::SendIndexGuid({.Guid = showGuid, .Type = itemtype::TV, .Lan = lan});
}

// Climbs one level with at most two row reads, and each missing step ends with what is known so
// far. For a season "One" under a show "Show" it gives both titles.
ParentAndGrandTitle GetParentAndGrandTitle(const std::string& guid) {
  if (guid.empty()) return {};
  // The parent guid is among the columns because the next step climbs by it.
  storage::SqlLimitReq own{.Columns = {"guid", "parent_guid", "title"}};
  auto item = storage::GetItemColumns(guid, &own);
  if (!item) return {};
  if (item->ParentGuid.empty()) return {.Title = item->Title};
  storage::SqlLimitReq parentColumns{.Columns = {"guid", "parent_guid", "title", "number_of_seasons"}};
  auto parent = storage::GetItemColumns(item->ParentGuid, &parentColumns);
  if (!parent) return {.Title = item->Title};
  // The two season figures may differ: one is the number stored in the show's row, the other
  // counts the Season items present now.
  return {.Title = item->Title,
          .ParentTitle = parent->Title,
          .ParentNumberOfSeasons = parent->NumberOfSeasons,
          .ParentSeasonCount = storage::CountItemListByParentAndType(parent->Guid, itemtype::Season)};
}

}  // namespace zelk::episode
