/*
 * Converts between the client's records and the service's JSON. Answers are read by one ReadJson
 * overload per record, which passes each member to jsonx::Reader under its wire name; records
 * nested in others have overloads of their own. Requests are written by the ToJson overloads,
 * where the order of the statements is the order of the members on the wire. Those functions also
 * decide which empty or zero values are left out and which are sent regardless.
 */
#include "internal/pkg/clouditem/records.h"

namespace zelk::clouditem {

// Member names of the answer records are the wire names, so one line lists
// each record's members once.
#define F(m) r.Field(#m, v.m);
// READER(KeyValue, F(key) F(value)) expands to a ReadJson for KeyValue whose body is
// r.Field("key", v.key); r.Field("value", v.value); and nothing else. F refers to `r` and `v`, so
// it works only inside READER, and it brings its own semicolon, so entries need no separator.
// Because #m turns the member's name into the wire name, renaming a member in the record also
// changes what is looked up in the answer.
#define READER(T, ...)                    \
  void ReadJson(jsonx::Reader& r, T& v) { \
    __VA_ARGS__                           \
  }

// Written out by hand because the members are capitalised and the wire names are not: SourceId is
// read from "sourceId". The names here must match those in ToJson(const NfoReq&), or a record
// written by one would not be read back by the other.
void ReadJson(jsonx::Reader& r, NfoReq& v) {
  r.Field("season", v.Season).Field("episode", v.Episode).Field("type", v.Type).Field("year", v.Year);
  r.Field("source", v.Source).Field("sourceId", v.SourceId);
}

// To add a member, declare it in the record and list it here. A misspelt entry does not compile,
// but a forgotten one goes unnoticed: the member is simply never read. Spelling follows the wire
// even where it looks inconsistent, as in `_id`, `cleanData` or `NumberOfSeasons`. Wrappers such
// as Keywords or ReleaseDates mirror an object around a single list and cannot be flattened
// without losing that level. CloudScrapData lists every kind of record an answer may carry; which
// of them are filled depends on the request.
READER(CommonGenre, F(id) F(name))
READER(Keywords, F(keywords))
READER(ProductionCountry, F(iso_3166_1) F(name))
READER(ProductionCompany, F(id) F(logo_path) F(name) F(origin_country))
READER(SpokenLanguage, F(english_name) F(iso_639_1) F(name))
READER(BelongsToCollection, F(backdrop_path) F(id) F(name) F(poster_path))
READER(CreatedBy, F(credit_id) F(gender) F(id) F(name) F(profile_path))
READER(AppendImagesInfo, F(aspect_ratio) F(file_path) F(height) F(iso_639_1) F(vote_average) F(vote_count) F(width))
READER(AppendImages, F(backdrops) F(logos) F(posters))
READER(MovieCreditsCast, F(adult) F(cast_id) F(character) F(credit_id) F(gender) F(id) F(known_for_department) F(name)
                             F(order) F(original_name) F(popularity) F(profile_path))
READER(MovieCreditsCrew, F(adult) F(credit_id) F(department) F(gender) F(id) F(job) F(known_for_department) F(name)
                             F(original_name) F(popularity) F(profile_path) F(order))
READER(MovieCredits, F(cast) F(crew))
READER(TvEpisodeCast, F(adult) F(character) F(credit_id) F(gender) F(id) F(known_for_department) F(name) F(order)
                          F(original_name) F(popularity) F(profile_path))
READER(TvEpisodeCrew, F(adult) F(credit_id) F(department) F(gender) F(id) F(job) F(known_for_department) F(name)
                          F(original_name) F(popularity) F(profile_path))
READER(TvCredits, F(cast) F(crew))
READER(TvEpisodeCredits, F(cast) F(crew) F(guest_stars))
READER(TvEpisodeImages, F(stills))
READER(TvSeasons,
       F(air_date) F(episode_count) F(id) F(name) F(overview) F(poster_path) F(season_number) F(vote_average))
READER(TvSeasonEpisode,
       F(air_date) F(crew) F(episode_number) F(guest_stars) F(id) F(name) F(overview) F(production_code) F(runtime)
           F(season_number) F(show_id) F(still_path) F(vote_average) F(vote_count) F(episode_type))
READER(TvEpisodeToAir, F(air_date) F(episode_number) F(episode_type) F(id) F(name) F(overview) F(production_code)
                           F(runtime) F(season_number) F(show_id) F(still_path) F(vote_average) F(vote_count))
READER(ReleaseDate, F(certification) F(descriptors) F(iso_639_1) F(note) F(release_date) F(type))
READER(ReleaseDatesResult, F(iso_3166_1) F(release_dates))
READER(ReleaseDates, F(results))
READER(AlternativeTitle, F(iso_3166_1) F(title) F(type))
READER(AlternativeTitles, F(titles))
READER(TranslationData, F(homepage) F(overview) F(runtime) F(tagline) F(title))
READER(Translation, F(iso_3166_1) F(iso_639_1) F(name) F(english_name) F(data))
READER(Translations, F(translations))
READER(TvTranslationData, F(name) F(overview) F(homepage) F(tagline))
READER(TvTranslation, F(iso_3166_1) F(iso_639_1) F(name) F(english_name) F(data))
READER(TvTranslations, F(translations))
READER(ContentRating, F(descriptors) F(iso_3166_1) F(rating))
READER(ContentRatings, F(results))
READER(EpisodeGroup, F(description) F(episode_count) F(group_count) F(id) F(name) F(network) F(type))
READER(EpisodeGroups, F(results))
READER(AggregateRole, F(credit_id) F(character) F(episode_count))
READER(AggregateJob, F(credit_id) F(job) F(episode_count))
READER(AggregateCredit,
       F(adult) F(gender) F(id) F(known_for_department) F(name) F(original_name) F(popularity) F(profile_path) F(roles)
           F(total_episode_count) F(order) F(jobs) F(department) F(character) F(credit_id) F(job))
READER(AggregateCredits, F(cast) F(crew))
READER(PersonCredits, F(cast) F(crew))
READER(PersonImages, F(profiles))
READER(CleanData, F(pinYin) F(zelkId) F(tmdbId) F(imdbId))
READER(Movie, F(zelk_id) F(language) F(adult) F(backdrop_path) F(belongs_to_collection) F(budget) F(genres) F(homepage)
                  F(tmdb_id) F(imdb_id) F(original_language) F(original_title) F(overview) F(popularity) F(poster_path)
                      F(production_companies) F(production_countries) F(release_date) F(revenue) F(runtime)
                          F(spoken_languages) F(status) F(tagline) F(title) F(video) F(vote_average) F(vote_count)
                              F(credits) F(images) F(keywords) F(release_dates) F(videos) F(alternative_titles)
                                  F(translations) F(similar) F(reviews) F(lists) F(changes) F(rating) F(external_ids))
READER(Tv,
       F(language) F(adult) F(backdrop_path) F(created_by) F(episode_run_time) F(first_air_date) F(genres) F(homepage)
           F(open_id) F(id) F(in_production) F(languages) F(last_air_date) F(last_episode_to_air) F(name) F(networks)
               F(next_episode_to_air) F(number_of_episodes) F(number_of_seasons) F(origin_country) F(original_language)
                   F(original_name) F(overview) F(popularity) F(poster_path) F(production_companies)
                       F(production_countries) F(seasons) F(spoken_languages) F(status) F(tagline) F(type)
                           F(vote_average) F(vote_count) F(aggregate_credits) F(alternative_titles) F(changes)
                               F(content_ratings) F(credits) F(episode_groups) F(external_ids) F(images) F(keywords)
                                   F(recommendations) F(reviews) F(screened_theatrically) F(similar) F(translations)
                                       F(videos) F(imdb_id) F(zelk_id))
READER(TvSeason, F(_id) F(air_date) F(name) F(overview) F(poster_path) F(season_number) F(episodes) F(credits) F(images)
                     F(external_ids) F(videos) F(changes) F(vote_average) F(tmdb_id) F(imdb_id) F(zelk_id)
                         F(season_imdb_id) F(episode_count))
READER(TvEpisode, F(air_date) F(crew) F(episode_number) F(guest_stars) F(name) F(overview) F(zelk_id) F(production_code)
                      F(runtime) F(season_number) F(still_path) F(vote_average) F(vote_count) F(credits) F(external_ids)
                          F(images) F(videos) F(episode_imdb_id) F(imdb_id) F(tmdb_id) F(adult))
READER(Person,
       F(adult) F(also_known_as) F(biography) F(birthday) F(deathday) F(gender) F(homepage) F(id) F(imdb_id)
           F(known_for_department) F(name) F(place_of_birth) F(popularity) F(profile_path) F(changes) F(movie_credits)
               F(tv_credits) F(combined_credits) F(external_ids) F(images) F(tagged_images) F(translations) F(zelk_id))
READER(SearchItem, F(type) F(source) F(sourceId) F(name) F(posterPath) F(firstAirDate) F(lastAirDate) F(releaseDate)
                       F(genres) F(NumberOfSeasons) F(productionCountries))
READER(ZelkGenre, F(zelk_id) F(name) F(language) F(category))
READER(KeyValue, F(key) F(value))
READER(CloudScrapData, F(cleanData) F(movie) F(episode) F(person) F(tv) F(season))
READER(CloudScrapResult, F(code) F(data))
READER(SearchList, F(list))
READER(SearchResult, F(msg) F(code) F(data))
READER(KvResult, F(code) F(data) F(msg))
READER(ZelkGenreData, F(genres))
READER(ZelkGenreResult, F(code) F(data))

#undef READER
#undef F

nlohmann::ordered_json ToJson(const NfoReq& r) {
  // These three are sent even at their defaults, so an untouched NfoReq still yields
  // "season":-1,"episode":-1,"type":"".
  nlohmann::ordered_json j = {{"season", r.Season}, {"episode", r.Episode}, {"type", r.Type}};
  // Added here rather than at the end because the year belongs between type and source; an empty
  // year is left out, not sent as "".
  if (!r.Year.empty()) j["year"] = r.Year;
  j["source"] = r.Source;
  j["sourceId"] = r.SourceId;
  return j;
}

nlohmann::ordered_json ToJson(const FileScrapReq& r) {
  // Members appear in the order of the statements below, so moving a line changes the body. A
  // request with just Language "en-US" and ThirdPartyHash "cloudhash-lattice" gives
  // {"language":"en-US","includeAdult":false,"thirdPartyHash":"cloudhash-lattice"}.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Adds a text member only when it has content, so an empty value is absent from the body.
  // Members that must always be present are assigned directly instead.
  auto text = [&](const char* name, const std::string& v) {
    if (!v.empty()) j[name] = v;
  };
  text("title", r.Title);
  text("fileName", r.FileName);
  text("fileHash", r.FileHash);
  // Bypasses `text`, so the language is sent even when empty.
  j["language"] = r.Language;
  text("sourceId", r.SourceId);
  text("source", r.Source);
  // Tests whether Nfo is set, not whether it holds anything: a default NfoReq is sent in full, an
  // unset one not at all.
  if (r.Nfo) j["nfo"] = ToJson(*r.Nfo);
  j["includeAdult"] = r.IncludeAdult;
  // Unlike fileHash, this hash is sent even when empty, so a plain file request ends in
  // "thirdPartyHash":"".
  j["thirdPartyHash"] = r.ThirdPartyHash;
  return j;
}

nlohmann::ordered_json ToJson(const ZelkScrapReq& r) {
  // A list made up of name and value pairs becomes a JSON object; these three members are present
  // in each detail request.
  nlohmann::ordered_json j = {{"sourceId", r.SourceId}, {"language", r.Language}, {"source", r.Source}};
  // Zero means "not given", so a request for season 0 looks the same as one without a season.
  // Season 1 with episode 2 adds "season":1,"episode":2 in front of isRescrap; a negative number
  // would be sent as it is.
  if (r.Season != 0) j["season"] = r.Season;
  if (r.Episode != 0) j["episode"] = r.Episode;
  j["isRescrap"] = r.IsRescrap;
  // Comes last and only when set, so a request without a file hash ends with isRescrap.
  if (!r.FileHash.empty()) j["fileHash"] = r.FileHash;
  return j;
}

nlohmann::ordered_json ToJson(const SearchReq& r) {
  nlohmann::ordered_json j = {{"keyword", r.Keyword}, {"keywordType", r.KeywordType}, {"language", r.Language}};
  // Sits between language and includeAdult when given, for example "type":"Movie". An empty type
  // leaves the member out.
  if (!r.Type.empty()) j["type"] = r.Type;
  j["includeAdult"] = r.IncludeAdult;
  return j;
}

}  // namespace zelk::clouditem
