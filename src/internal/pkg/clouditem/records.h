// The wire records of the metadata service: the request bodies the server
// sends and the answers it reads. The content records keep the layout of the
// public movie database's records with the service's ids added; their member
// names are the service's.
//
// Decoding follows jsonx: unknown members are ignored, an absent or null
// member leaves the zero value, a nullable member (std::optional) stays
// absent on null, and a member of the wrong type is a decode error. Mind the
// ids: a person's id inside credits is text, `ZelkGenre::zelk_id` is a
// number, every other `zelk_id` is text.
//
// `Person` and `SearchItem` here are wire records, not the stored person or
// the search index's item.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "infra/jsonx/jsonx.h"

namespace zelk::clouditem {

using Any = nlohmann::json;  // free JSON, decoded but never read
using OptText = std::optional<std::string>;

// ---- requests ----------------------------------------------------------------

struct NfoReq {
  // Both numbers start at -1, not 0, so a request that leaves them alone stays distinct from one
  // that names season 0 or episode 0.
  std::int64_t Season = -1;
  std::int64_t Episode = -1;
  std::string Type{};
  std::string Year{};  // omitted when empty
  std::string Source{};
  std::string SourceId{};
};

// Empty text stands for "not given" in the members marked omitted, so a caller cannot send an
// explicitly empty title, name or source through them.
struct FileScrapReq {
  std::string Title{};     // omitted when empty
  std::string FileName{};  // omitted when empty
  std::string FileHash{};  // omitted when empty
  std::string Language{};
  std::string SourceId{};  // omitted when empty
  std::string Source{};    // omitted when empty
  // An absent Nfo is not the same as a default one: a present NfoReq with nothing set still holds
  // -1, -1 and empty texts.
  std::optional<NfoReq> Nfo{};
  bool IncludeAdult = false;
  std::string ThirdPartyHash{};  // always written
};

// Looks a title up by a known id, where FileScrapReq describes a file. Source tells which id space
// SourceId belongs to, so the two must be set together.
struct ZelkScrapReq {
  std::string SourceId{};
  std::string Language{};
  std::string Source{};      // "zelk_id", "tmdb_id" or "imdb_id"
  // Here 0 doubles as "not given": a request for season 0 goes out like one without a season.
  // NfoReq differs, its numbers start at -1.
  std::int64_t Season = 0;   // omitted when 0
  std::int64_t Episode = 0;  // omitted when 0
  bool IsRescrap = false;
  std::string FileHash{};  // omitted when empty
};

struct SearchReq {
  std::string Keyword{};
  std::string KeywordType{};
  std::string Language{};
  std::string Type{};  // omitted when empty
  bool IncludeAdult = false;
};

// ordered_json keeps members in the order they are inserted, while nlohmann::json would sort them
// by name. Changing the return type would therefore change the text of the request bodies.
nlohmann::ordered_json ToJson(const NfoReq& r);
nlohmann::ordered_json ToJson(const FileScrapReq& r);
nlohmann::ordered_json ToJson(const ZelkScrapReq& r);
nlohmann::ordered_json ToJson(const SearchReq& r);

// ---- sub-records ---------------------------------------------------------------

struct CommonGenre {
  // This id and name pair serves genres in Movie, Tv and SearchItem and also the entries of
  // Keywords, so a change to it reaches all of them.
  std::int64_t id = 0;
  std::string name;
};
// The list sits one level down: a movie's keywords are read as keywords->keywords, after testing
// that the outer optional is present.
struct Keywords {
  std::vector<CommonGenre> keywords;
};
struct ProductionCountry {
  std::string iso_3166_1;
  std::string name;
};
struct ProductionCompany {
  std::int64_t id = 0;
  // Null stays apart from empty text here, so test for presence before building an image address
  // from it.
  OptText logo_path;
  std::string name;
  std::string origin_country;
};
struct SpokenLanguage {
  std::string english_name;
  std::string iso_639_1;
  std::string name;
};
struct BelongsToCollection {
  OptText backdrop_path;
  // Text, unlike the numeric ids of genres and companies; a JSON number here would fail the
  // decode.
  std::string id;
  std::string name;
  OptText poster_path;
};
struct CreatedBy {
  std::string credit_id;
  std::int64_t gender = 0;
  // A number, although the person ids in the cast and crew lists below are text, so the two cannot
  // be compared without a conversion.
  std::int64_t id = 0;
  std::string name;
  OptText profile_path;
};

// One layout for every image list: backdrops, logos, posters, episode stills and a person's
// profiles. A member added for one kind of picture shows up, at its zero value, in the others.
struct AppendImagesInfo {
  double aspect_ratio = 0;
  OptText file_path;
  std::int64_t height = 0;
  // An image without a language keeps an absent value rather than "", so a language filter has to
  // handle both cases.
  OptText iso_639_1;
  double vote_average = 0;
  std::int64_t vote_count = 0;
  std::int64_t width = 0;
};
struct AppendImages {
  std::vector<AppendImagesInfo> backdrops;
  std::vector<AppendImagesInfo> logos;
  std::vector<AppendImagesInfo> posters;
};

// The movie form of a cast entry. TvSeason reuses it through MovieCredits, so it is not limited to
// films.
struct MovieCreditsCast {
  bool adult = false;
  std::int64_t cast_id = 0;
  std::string character;
  std::string credit_id;
  std::int64_t gender = 0;
  std::string id;  // the service's person id
  OptText known_for_department;
  std::string name;
  std::int64_t order = 0;
  std::string original_name;
  double popularity = 0;
  OptText profile_path;
};
// Unlike TvEpisodeCrew, this record has an order member; an entry sent without one reads as 0 and
// cannot be told from the first in the order.
struct MovieCreditsCrew {
  bool adult = false;
  std::string credit_id;
  std::string department;
  std::int64_t gender = 0;
  std::string id;
  std::string job;
  OptText known_for_department;
  std::string name;
  std::string original_name;
  double popularity = 0;
  OptText profile_path;
  std::int64_t order = 0;
};
struct MovieCredits {
  std::vector<MovieCreditsCast> cast;
  std::vector<MovieCreditsCrew> crew;
};

// TvEpisodeCast and TvEpisodeGuestStar share one layout.
struct TvEpisodeCast {
  bool adult = false;
  std::string character;
  std::string credit_id;
  std::int64_t gender = 0;
  std::string id;
  // Plain text here, so null turns into "", whereas MovieCreditsCast keeps null apart. Code that
  // handles both layouts must treat absent and empty alike.
  std::string known_for_department;
  std::string name;
  std::int64_t order = 0;
  std::string original_name;
  double popularity = 0;
  OptText profile_path;
};
using TvEpisodeGuestStar = TvEpisodeCast;
// Crew entries of series and episodes. There is no order member, so the only order is that of the
// list itself.
struct TvEpisodeCrew {
  bool adult = false;
  std::string credit_id;
  std::string department;
  std::int64_t gender = 0;
  std::string id;
  std::string job;
  std::string known_for_department;
  std::string name;
  std::string original_name;
  double popularity = 0;
  OptText profile_path;
};
struct TvCredits {
  std::vector<TvEpisodeCast> cast;
  std::vector<TvEpisodeCrew> crew;
};
// TvCredits plus the guest stars. Guest stars have the same C++ type as the cast, so nothing but
// the list they sit in tells them apart.
struct TvEpisodeCredits {
  std::vector<TvEpisodeCast> cast;
  std::vector<TvEpisodeCrew> crew;
  std::vector<TvEpisodeGuestStar> guest_stars;
};
struct TvEpisodeImages {
  std::vector<AppendImagesInfo> stills;
};

// The short form of a season, as listed inside Tv. The full record with its episodes is TvSeason.
struct TvSeasons {
  OptText air_date;
  std::int64_t episode_count = 0;
  std::string id;
  std::string name;
  std::string overview;
  OptText poster_path;
  std::int64_t season_number = 0;
  // A float, while the other records hold this value as a double. A sent 7.3 is kept as about
  // 7.3000002, so an equality test against TvSeason::vote_average can fail for the same rating.
  float vote_average = 0;
};
// An episode as listed inside TvSeason. It has a numeric id and a text show_id but no zelk_id; the
// record that carries one is TvEpisode.
struct TvSeasonEpisode {
  std::string air_date;
  std::vector<TvEpisodeCrew> crew;
  std::int64_t episode_number = 0;
  std::vector<TvEpisodeGuestStar> guest_stars;
  std::int64_t id = 0;
  std::string name;
  std::string overview;
  std::string production_code;
  std::int64_t runtime = 0;
  std::int64_t season_number = 0;
  std::string show_id;
  OptText still_path;
  double vote_average = 0;
  std::int64_t vote_count = 0;
  std::string episode_type;
};
// Used for both the last and the next episode of a Tv. Either may be absent, so test the optional
// first.
struct TvEpisodeToAir {
  std::string air_date;
  std::int64_t episode_number = 0;
  std::string episode_type;
  std::int64_t id = 0;
  std::string name;
  std::string overview;
  std::string production_code;
  std::int64_t runtime = 0;
  std::int64_t season_number = 0;
  std::string show_id;
  // Null becomes "" here, while TvSeasonEpisode and TvEpisode keep a null still_path absent.
  std::string still_path;
  double vote_average = 0;
  std::int64_t vote_count = 0;
};

struct ReleaseDate {
  std::string certification;
  std::vector<std::string> descriptors;
  std::string iso_639_1;
  std::string note;
  std::string release_date;
  std::int64_t type = 0;
};
// Release dates are grouped by country, and the name release_dates occurs on two levels: a
// certification is reached through Movie::release_dates, then results, then the inner
// release_dates list.
struct ReleaseDatesResult {
  std::string iso_3166_1;
  std::vector<ReleaseDate> release_dates;
};
struct ReleaseDates {
  std::vector<ReleaseDatesResult> results;
};
struct AlternativeTitle {
  std::string iso_3166_1;
  std::string title;
  std::string type;
};
// Shared by Movie and Tv, so both are read from a member named titles.
struct AlternativeTitles {
  std::vector<AlternativeTitle> titles;
};
// The movie form, with title and runtime. TvTranslationData has name in place of title and no
// runtime, which is why the two families are separate types.
struct TranslationData {
  std::string homepage;
  std::string overview;
  std::int64_t runtime = 0;
  std::string tagline;
  std::string title;
};
// The translated texts are in data; name and english_name beside the codes are not the translated
// title, which is data.title.
struct Translation {
  std::string iso_3166_1;
  std::string iso_639_1;
  std::string name;
  std::string english_name;
  TranslationData data;
};
struct Translations {
  std::vector<Translation> translations;
};
struct TvTranslationData {
  std::string name;
  std::string overview;
  std::string homepage;
  std::string tagline;
};
struct TvTranslation {
  std::string iso_3166_1;
  std::string iso_639_1;
  std::string name;
  std::string english_name;
  TvTranslationData data;
};
struct TvTranslations {
  std::vector<TvTranslation> translations;
};
// The series counterpart of ReleaseDate's certification: one rating per entry, with its country
// beside it and no dates.
struct ContentRating {
  std::vector<std::string> descriptors;
  std::string iso_3166_1;
  std::string rating;
};
struct ContentRatings {
  std::vector<ContentRating> results;
};
struct EpisodeGroup {
  std::string description;
  std::int64_t episode_count = 0;
  std::int64_t group_count = 0;
  std::string id;
  std::string name;
  // A default nlohmann::json is null, so a missing network and a null one look the same.
  Any network;
  std::int64_t type = 0;
};
struct EpisodeGroups {
  std::vector<EpisodeGroup> results;
};
struct AggregateRole {
  std::string credit_id;
  std::string character;
  std::int64_t episode_count = 0;
};
struct AggregateJob {
  std::string credit_id;
  std::string job;
  std::int64_t episode_count = 0;
};
// One record serves both the cast and the crew list. Members an entry lacks keep their zero
// values, so an empty roles or jobs list is normal and not a sign of a failed decode.
struct AggregateCredit {
  bool adult = false;
  std::int64_t gender = 0;
  // A number, in contrast to the text ids in TvCredits, so a person cannot be matched between the
  // two lists by comparing ids directly.
  std::int64_t id = 0;
  std::string known_for_department;
  std::string name;
  std::string original_name;
  double popularity = 0;
  OptText profile_path;
  std::vector<AggregateRole> roles;
  std::int64_t total_episode_count = 0;
  std::int64_t order = 0;
  std::vector<AggregateJob> jobs;
  std::string department;
  std::string character;
  std::string credit_id;
  std::string job;
};
struct AggregateCredits {
  std::vector<AggregateCredit> cast;
  std::vector<AggregateCredit> crew;
};

// A person's credit lists; nothing reads them, so they stay free JSON lists.
struct PersonCredits {
  // The entries may have any shape, but the member itself must still be a list.
  std::vector<Any> cast;
  std::vector<Any> crew;
};
struct PersonImages {
  std::vector<AppendImagesInfo> profiles;
};

// ---- content records ---------------------------------------------------------------

struct CleanData {
  std::map<std::string, std::vector<std::string>> pinYin;
  std::string zelkId;
  std::int64_t tmdbId = 0;
  std::string imdbId;
};

// The public movie database's id is called tmdb_id here, while Tv and Person call it id. Code that
// handles several kinds must pick the member by record.
struct Movie {
  std::string zelk_id;
  std::string language;
  bool adult = false;
  OptText backdrop_path;
  // Stays absent when the service sends null, so test it before reading the collection's name or
  // pictures.
  std::optional<BelongsToCollection> belongs_to_collection;
  std::int64_t budget = 0;
  std::vector<CommonGenre> genres;
  OptText homepage;
  std::int64_t tmdb_id = 0;
  std::string imdb_id;
  std::string original_language;
  std::string original_title;
  std::string overview;
  double popularity = 0;
  OptText poster_path;
  std::vector<ProductionCompany> production_companies;
  std::vector<ProductionCountry> production_countries;
  std::string release_date;
  std::int64_t revenue = 0;
  std::int64_t runtime = 0;  // minutes
  std::vector<SpokenLanguage> spoken_languages;
  std::string status;
  std::string tagline;
  std::string title;
  bool video = false;
  double vote_average = 0;
  std::int64_t vote_count = 0;
  // From here on the blocks are optional as a whole: an absent block differs from a present one
  // with empty lists, and dereferencing an absent one is undefined behaviour.
  std::optional<MovieCredits> credits;
  std::optional<AppendImages> images;
  std::optional<Keywords> keywords;
  std::optional<ReleaseDates> release_dates;
  Any videos;
  std::optional<AlternativeTitles> alternative_titles;
  std::optional<Translations> translations;
  Any similar, reviews, lists, changes, rating;
  // Values stay free JSON, so text, numbers and null may be mixed without failing the decode.
  // Iteration runs in key order, not in the order sent.
  std::map<std::string, Any> external_ids;
};

struct Tv {
  std::string language;
  bool adult = false;
  OptText backdrop_path;
  std::vector<CreatedBy> created_by;
  // A list of run times, where Movie has a single runtime number; it may be empty, so check before
  // taking the first.
  std::vector<std::int64_t> episode_run_time;
  std::string first_air_date;
  std::vector<CommonGenre> genres;
  std::string homepage;
  std::int64_t open_id = 0;
  std::int64_t id = 0;  // the public movie database's id
  bool in_production = false;
  std::vector<std::string> languages;
  std::string last_air_date;
  std::optional<TvEpisodeToAir> last_episode_to_air;
  std::string name;
  std::vector<Any> networks;
  std::optional<TvEpisodeToAir> next_episode_to_air;
  std::int64_t number_of_episodes = 0;
  std::int64_t number_of_seasons = 0;
  std::vector<std::string> origin_country;
  std::string original_language;
  std::string original_name;
  std::string overview;
  double popularity = 0;
  OptText poster_path;
  std::vector<ProductionCompany> production_companies;
  std::vector<ProductionCountry> production_countries;
  std::vector<TvSeasons> seasons;
  std::vector<SpokenLanguage> spoken_languages;
  std::string status;
  std::string tagline;
  std::string type;
  double vote_average = 0;
  std::int64_t vote_count = 0;
  // Two views of the people involved: aggregate_credits sums up episode counts per person, credits
  // lists plain cast and crew. Their person ids have different types.
  std::optional<AggregateCredits> aggregate_credits;
  std::optional<AlternativeTitles> alternative_titles;
  Any changes;
  std::optional<ContentRatings> content_ratings;
  std::optional<TvCredits> credits;
  std::optional<EpisodeGroups> episode_groups;
  std::map<std::string, Any> external_ids;
  std::optional<AppendImages> images;
  std::optional<Keywords> keywords;
  Any recommendations, reviews, screened_theatrically, similar;
  std::optional<TvTranslations> translations;
  Any videos;
  std::string imdb_id;
  std::string zelk_id;
};

// The full season with its episodes, as opposed to the TvSeasons summary in Tv.
struct TvSeason {
  std::string _id;
  std::string air_date;
  std::string name;
  std::string overview;
  OptText poster_path;
  std::int64_t season_number = 0;
  std::vector<TvSeasonEpisode> episodes;
  // The movie layout, not TvCredits: known_for_department may be absent here, and cast_id stays 0
  // when the service does not send it.
  std::optional<MovieCredits> credits;
  std::optional<AppendImages> images;
  std::map<std::string, Any> external_ids;
  Any videos, changes;
  double vote_average = 0;
  std::int64_t tmdb_id = 0;
  std::string imdb_id;
  std::string zelk_id;
  std::string season_imdb_id;
  // Sent separately from episodes; nothing here ties it to episodes.size(), so do not use it to
  // index the list.
  std::int64_t episode_count = 0;
};

// Crew and guest stars occur twice, at the top level and inside the optional credits. The regular
// cast is found in credits alone.
struct TvEpisode {
  std::string air_date;
  std::vector<TvEpisodeCrew> crew;
  std::int64_t episode_number = 0;
  std::vector<TvEpisodeGuestStar> guest_stars;
  std::string name;
  std::string overview;
  std::string zelk_id;
  std::string production_code;
  std::int64_t runtime = 0;
  std::int64_t season_number = 0;
  OptText still_path;
  double vote_average = 0;
  std::int64_t vote_count = 0;
  std::optional<TvEpisodeCredits> credits;
  std::map<std::string, Any> external_ids;
  std::optional<TvEpisodeImages> images;
  Any videos;
  std::string episode_imdb_id;
  std::string imdb_id;
  std::int64_t tmdb_id = 0;
  bool adult = false;
};

struct Person {
  bool adult = false;
  std::vector<std::string> also_known_as;
  std::string biography;
  // Birthday and deathday are nullable, so an unknown date stays distinct from empty text; test
  // for presence before parsing.
  OptText birthday;
  OptText deathday;
  std::int64_t gender = 0;
  OptText homepage;
  std::int64_t id = 0;  // the public movie database's id
  std::string imdb_id;
  OptText known_for_department;
  std::string name;
  OptText place_of_birth;
  double popularity = 0;
  OptText profile_path;
  Any changes;
  std::optional<PersonCredits> movie_credits;
  std::optional<PersonCredits> tv_credits;
  std::optional<PersonCredits> combined_credits;
  std::map<std::string, Any> external_ids;
  std::optional<PersonImages> images;
  Any tagged_images, translations;
  std::string zelk_id;
};

// A flat hit for whatever kind type names. Dates are spread over three text members, and those
// that do not apply stay empty.
struct SearchItem {
  std::string type;
  std::string source;
  std::string sourceId;
  std::string name;
  std::string posterPath;
  std::string firstAirDate;
  std::string lastAirDate;
  std::string releaseDate;
  std::vector<CommonGenre> genres;
  std::int64_t NumberOfSeasons = 0;  // capitalised on the wire too
  std::vector<ProductionCountry> productionCountries;
};

struct ZelkGenre {
  std::int64_t zelk_id = 0;  // a number, unlike every other zelk_id
  std::string name;
  std::string language;
  std::string category;
};

struct KeyValue {
  std::string key;
  std::string value;
};

// ---- envelopes ---------------------------------------------------------------

struct CloudScrapData {
  std::optional<CleanData> cleanData{};
  std::optional<Movie> movie{};
  std::optional<TvEpisode> episode{};
  std::optional<Person> person{};
  std::optional<Tv> tv{};
  std::optional<TvSeason> season{};
};
struct CloudScrapResult {
  // An answer without a code reads as 0, the same as one that sends 0.
  std::int64_t code = 0;
  CloudScrapData data;
};
struct SearchList {
  std::vector<SearchItem> list;
};
// The hits are one level down, in data.list, whereas KvResult has its list directly in data.
struct SearchResult {
  std::string msg;
  std::int64_t code = 0;
  SearchList data;
};
struct KvResult {
  std::int64_t code = 0;
  std::vector<KeyValue> data;
  std::string msg;
};
struct ZelkGenreData {
  // Absent or null differs from an empty list: only a present list is kept.
  std::optional<std::vector<ZelkGenre>> genres;
};
// There are three ways to hold no genres: data absent, data present without genres, and genres
// present but empty. Test both optionals before reading the list.
struct ZelkGenreResult {
  std::int64_t code = 0;
  std::optional<ZelkGenreData> data;
};

// The answer records' readers (argument-dependent lookup finds them).
#define ZELK_CLOUDITEM_READERS(X)                                                                                    \
  X(NfoReq)                                                                                                          \
  X(CommonGenre)                                                                                                     \
  X(Keywords) X(ProductionCountry) X(ProductionCompany) X(SpokenLanguage) X(BelongsToCollection) X(CreatedBy)        \
      X(AppendImagesInfo) X(AppendImages) X(MovieCreditsCast) X(MovieCreditsCrew) X(MovieCredits) X(TvEpisodeCast)   \
          X(TvEpisodeCrew) X(TvCredits) X(TvEpisodeCredits) X(TvEpisodeImages) X(TvSeasons) X(TvSeasonEpisode)       \
              X(TvEpisodeToAir) X(ReleaseDate) X(ReleaseDatesResult) X(ReleaseDates) X(AlternativeTitle)             \
                  X(AlternativeTitles) X(TranslationData) X(Translation) X(Translations) X(TvTranslationData)        \
                      X(TvTranslation) X(TvTranslations) X(ContentRating) X(ContentRatings) X(EpisodeGroup)          \
                          X(EpisodeGroups) X(AggregateRole) X(AggregateJob) X(AggregateCredit) X(AggregateCredits)   \
                              X(PersonCredits) X(PersonImages) X(CleanData) X(Movie) X(Tv) X(TvSeason) X(TvEpisode)  \
                                  X(Person) X(SearchItem) X(ZelkGenre) X(KeyValue) X(CloudScrapData)                 \
                                      X(CloudScrapResult) X(SearchList) X(SearchResult) X(KvResult) X(ZelkGenreData) \
                                          X(ZelkGenreResult)
// The semicolon is part of the expansion because the list puts no separator between its entries.
// X(Movie), for example, becomes void ReadJson(jsonx::Reader& r, Movie& v);
#define ZELK_CLOUDITEM_DECLARE_READER(T) void ReadJson(jsonx::Reader& r, T& v);
// A new answer record must join the list to get its reader declared. TvEpisodeGuestStar is left
// out because it is an alias of TvEpisodeCast and shares its reader; of the requests, only NfoReq
// has one.
ZELK_CLOUDITEM_READERS(ZELK_CLOUDITEM_DECLARE_READER)
#undef ZELK_CLOUDITEM_DECLARE_READER

}  // namespace zelk::clouditem
