/*
 * Turns the metadata service's show, season and episode records into storage rows, and makes the
 * placeholder season and the link to a library. Each item builder first fills a row with its guid;
 * the show, season and episode builders then work out the images, because the image helpers need
 * that finished guid. Values missing from a record fall back to the identification data or, for a
 * season's posters, to the parent show. The functions return rows and leave storing them to the
 * caller.
 */
#include "internal/service/episode/mapping.h"

#include "infra/clock/clock.h"
#include "infra/textx/textx.h"
#include "internal/common/image.h"
#include "internal/common/item_record.h"
#include "internal/util/text.h"

namespace zelk::episode {

namespace {

// The title goes to GetSortTitle with a table copied from the identification's pinYin entries. The
// table is a local, so its address holds for this call only; with no entries the pointer still
// leads to a table, an empty one.
std::string SortTitle(const std::string& title, const clouditem::CleanData& id) {
  const util::SortTitleTable table(id.pinYin.begin(), id.pinYin.end());
  return util::GetSortTitle(title, &table);
}

// A record's own image path when it names one (queued), else none.
std::string OwnImage(const clouditem::OptText& path, const std::string& guid) {
  return path ? common::ScrapImagePath(*path, guid) : std::string();
}

// The record's own id wins whenever it is not 0. With own 1399 the result is 1399; with own 0 and
// id.tmdbId 55 it is 55; with own 0 and id.tmdbId -1 it is 0, so a negative fallback is never
// stored.
std::int64_t TmdbOr(std::int64_t own, const clouditem::CleanData& id) {
  return own != 0 ? own : (id.tmdbId > 0 ? id.tmdbId : 0);
}

// The first entry for "US" decides, even when its rating is empty. Without ratings or a US entry
// the result is empty; another country's rating is not used instead.
std::string UsContentRating(const std::optional<clouditem::ContentRatings>& ratings) {
  if (!ratings) return {};
  for (const auto& r : ratings->results)
    if (r.iso_3166_1 == "US") return r.rating;
  return {};
}

}  // namespace

// The zelk id is the argument, not id.zelkId, while the IMDb and TMDB ids come from the record
// first and from id second.
storage::Item ShowItem(const clouditem::Tv& tv, const clouditem::CleanData& id, const std::string& zelkId,
                       const std::string& lan) {
  const std::int64_t now = clock::NowMillis();
  storage::Item item{
      .Guid = util::GenerateGuid(),
      .ZelkId = zelkId,
      .ImdbId = tv.imdb_id.empty() ? id.imdbId : tv.imdb_id,
      .TmdbId = TmdbOr(tv.id, id),
      .Pinyin = common::GetPinYinString(id.pinYin),
      .Type = itemtype::TV,
      .Lan = lan,
      .Title = tv.name,
      .SortTitle = SortTitle(tv.name, id),
      .OriginalTitle = tv.original_name,
      .Overview = tv.overview,
      .ReleaseDate = tv.first_air_date,
      .AlternativeTitles = common::GetAlternativeTitlesString(tv.alternative_titles),
      .OriginCountry = textx::JoinSkippingLeadingEmpty(tv.origin_country, ","),
      .ContentRatings = UsContentRating(tv.content_ratings),
      .FirstAirDate = tv.first_air_date,
      .LastAirDate = tv.last_air_date,
      .VoteAverage = tv.vote_average,
      .VoteCount = tv.vote_count,
      .NumberOfSeasons = tv.number_of_seasons,
      .NumberOfEpisodes = tv.number_of_episodes,
      .Status = tv.status,
      .FetchStatus = 1,
      .CreateTime = now,
      .UpdateTime = now,
  };
  // Whether poster_path is set decides the source: once set, tv.images is not tried, even if the
  // path yields nothing. Backdrops follow the same rule; logos come from tv.images alone.
  item.Posters = tv.poster_path ? OwnImage(tv.poster_path, item.Guid) : common::GetPoster(tv.images, lan, item.Guid);
  item.Backdrops =
      tv.backdrop_path ? OwnImage(tv.backdrop_path, item.Guid) : common::GetBackdrop(tv.images, lan, item.Guid);
  item.Logos = common::GetLogo(tv.images, lan, item.Guid);
  return item;
}

storage::Item SeasonItem(const clouditem::TvSeason& season, const clouditem::CleanData& id, const std::string& lan,
                         const storage::Item* show) {
  const std::int64_t now = clock::NowMillis();
  // A season's IMDb id comes from its own two fields and may stay empty, whereas its TMDB id can
  // fall back to id. EpisodeNumber holds the count of episodes here, not a position.
  storage::Item item{
      .Guid = util::GenerateGuid(),
      .ZelkId = id.zelkId,
      .ImdbId = season.season_imdb_id.empty() ? season.imdb_id : season.season_imdb_id,
      .TmdbId = TmdbOr(season.tmdb_id, id),
      .Type = itemtype::Season,
      .Lan = lan,
      .Title = season.name,
      .SortTitle = SortTitle(season.name, id),
      .Overview = season.overview,
      .ParentGuid = show ? show->Guid : std::string(),
      .AirDate = season.air_date,
      .VoteAverage = season.vote_average,
      .SeasonNumber = season.season_number,
      .EpisodeNumber = season.episode_count,
      .CreateTime = now,
      .UpdateTime = now,
  };
  item.Posters =
      season.poster_path ? OwnImage(season.poster_path, item.Guid) : common::GetPoster(season.images, lan, item.Guid);
  // This must follow the season's own poster lookup, so that the show's value fills in only when
  // that lookup gave nothing.
  if (item.Posters.empty() && show) item.Posters = show->Posters;
  item.Logos = common::GetLogo(season.images, lan, item.Guid);
  return item;
}

storage::Item UnknownSeason(const storage::Item& show, const std::string& lan) {
  const std::int64_t now = clock::NowMillis();
  return storage::Item{
      .Guid = util::GenerateGuid(),
      .ZelkId = show.ZelkId,
      .ImdbId = show.ImdbId,
      .TmdbId = show.TmdbId,
      .Type = itemtype::Season,
      .Lan = lan,
      .ParentGuid = show.Guid,
      .Posters = show.Posters,
      .SeasonNumber = -1,
      .FetchStatus = 1,
      .CreateTime = now,
      .UpdateTime = now,
  };
}

// A re-identified item passes its existing guid, so the result describes that same row and its
// images are filed under it.
storage::Item EpisodeItem(const clouditem::TvEpisode& episode, const clouditem::CleanData& id, const std::string& guid,
                          const std::string& lan, const std::string& filename) {
  const std::int64_t now = clock::NowMillis();
  storage::Item item{
      .Guid = guid.empty() ? util::GenerateGuid() : guid,
      .ZelkId = id.zelkId,
      .ImdbId = episode.imdb_id.empty() ? id.imdbId : episode.imdb_id,
      .TmdbId = TmdbOr(episode.tmdb_id, id),
      .Type = itemtype::Episode,
      .Lan = lan,
      .Title = episode.name,
      .SortTitle = SortTitle(episode.name, id),
      .Overview = episode.overview,
      .Runtime = episode.runtime,
      .AirDate = episode.air_date,
      .VoteAverage = episode.vote_average,
      .VoteCount = episode.vote_count,
      .SeasonNumber = episode.season_number,
      .EpisodeNumber = episode.episode_number,
      .FetchStatus = 1,
      .Filename = filename,
      .EpisodeImdbId = episode.episode_imdb_id,
      .CreateTime = now,
      .UpdateTime = now,
  };
  // The still serves as both poster and StillPath, and OwnImage runs once for the two.
  // SaveItemToEpisode reads an empty StillPath as the sign to ask for a video thumbnail.
  item.Posters = OwnImage(episode.still_path, item.Guid);
  item.StillPath = item.Posters;
  return item;
}

storage::ItemAncestor LibraryLink(const std::string& itemGuid, const std::string& libraryGuid, std::int64_t now) {
  return storage::ItemAncestor{.ItemGuid = itemGuid, .AncestorGuid = libraryGuid, .CreateTime = now, .UpdateTime = now};
}

}  // namespace zelk::episode
