/*
 * Pins the JSON that the model records produce. The first test compares the printed documents with
 * literal texts, for empty and for filled records. The second takes that document form as the
 * reference and requires the directly written text, also inside the Result envelope, to match it
 * byte for byte. The last covers ratings as decimal text. A change of members therefore shows up
 * in the first test, and a sink or writer that drifts from the other form in the second.
 */
#include "internal/model/item_info.h"

#include <gtest/gtest.h>

#include <limits>

namespace zelk::model {
namespace {

// Clients parse these answers by key: the texts pin key order, the keys left
// out when empty, and the lists written as null.
TEST(ItemInfoJson, GoldenTexts) {
  // Every field gets a value that is neither empty nor zero, so each key that can be left out has
  // to appear, and in its place. A new member of ItemInfo should be set here too, or its written
  // form goes unchecked.
  ItemInfo full;
  full.Guid = "g1";
  full.Lan = "zh-CN";
  full.ImdbId = "tt1";
  full.ZelkId = "z1";
  full.TvTitle = "Show";
  full.ParentGuid = "p1";
  full.ParentTitle = "Season 1";
  full.Title = "Ep";
  full.Type = "Episode";
  full.Genres = {18, 35};
  full.Poster = "/a/b.jpg";
  full.PosterWidth = 300;
  full.PosterHeight = 450;
  full.Runtime = 42;
  full.IsFavorite = 1;
  full.Watched = 1;
  full.WatchedTs = 30;
  full.VoteAverage = "7.5";
  full.NumberOfItem = 3;
  // The other two quality lists stay empty, which shows null next to a filled list within the same
  // object.
  full.MediaStream.Resolutions = {"4k", "1080p"};
  full.ReleaseDate = "2020-01-01";
  full.FirstAirDate = "2019-01-01";
  full.LastAirDate = "2021-01-01";
  full.SeasonNumber = 1;
  full.EpisodeNumber = 2;
  full.AirDate = "2020-02-02";
  full.NumberOfSeasons = 3;
  full.NumberOfEpisodes = 10;
  full.LocalNumberOfSeasons = 2;
  full.LocalNumberOfEpisodes = 8;
  full.Status = "1";
  full.Overview = "ov";
  // The second credit has no job, so its object must end after "name" while the first one carries
  // all three keys.
  full.Credits = {{"c1", "Ann", "Director"}, {"c2", "Bob", ""}};
  full.AncestorGuid = "lib";
  full.AncestorName = "Movies";
  full.AncestorCategory = "Others";
  full.Ts = 30;
  full.Duration = 3600;
  full.SingleChildGuid = "s1";
  full.MediaGuid = "m1";
  full.AudioGuid = "a1";
  full.VideoGuid = "v1";
  full.SubtitleGuid = "t1";
  full.FileName = "e.mkv";
  full.Path = "/v/e.mkv";
  full.Blacked = 1;
  full.LastPlay = true;

  // TvTitle, ParentTitle, PlayError and Duration keep their defaults: the expected text still
  // shows them as "" and 0, since they are written regardless. The counts run 3, 4, 5, 6, so two
  // swapped members would not go unnoticed.
  ItemDetail detail;
  detail.Guid = "g1";
  detail.ImdbId = "tt1";
  detail.ZelkId = "z1";
  detail.Title = "T";
  detail.Logos = "l";
  detail.OriginalTitle = "o";
  detail.Backdrops = "b";
  detail.Posters = "p";
  detail.PosterWidth = 1;
  detail.PosterHeight = 2;
  detail.VoteAverage = "8";
  detail.Genres = {18};
  detail.ContentRatings = "PG";
  detail.ReleaseDate = "2020";
  detail.Runtime = 90;
  detail.ProductionCountries = {"US"};
  detail.Overview = "ov";
  detail.Keywords = {"k"};
  detail.IsFavorite = 1;
  detail.IsWatched = 1;
  detail.WatchedTs = 5;
  detail.StillPath = "s";
  detail.AirDate = "a";
  detail.SeasonNumber = 1;
  detail.EpisodeNumber = 2;
  detail.NumberOfSeasons = 3;
  detail.NumberOfEpisodes = 4;
  detail.LocalNumberOfEpisodes = 5;
  detail.LocalNumberOfSeasons = 6;
  detail.CanPlay = 1;
  detail.Type = "Movie";
  detail.ParentGuid = "pg";
  detail.AncestorName = "Lib";
  detail.PlayItemGuid = "e1";
  detail.LogicType = 1;

  // TopDir stays empty and must still be written. The single entry sets only its guid and type, so
  // the nested object shows the defaults of an entry inside a list.
  FileViewRes folder;
  folder.MdbName = "Lib";
  folder.MdbCategory = "Others";
  folder.Dir = "/v/a";
  folder.Total = 1;
  folder.List = {ItemInfo{.Guid = "fv_1", .Type = "Directory"}};
  folder.JumpList = {{"fv_0", "v"}};

  // The empty audio list lies between two filled ones and must print as null. The creation time is
  // larger than 32 bits can hold, so it also checks that the number is not narrowed on the way.
  MediaFileInfo file{.MediaGuid = "m1",
                     .ItemGuid = "",
                     .Filename = "a.mkv",
                     .FilePath = "/v/a.mkv",
                     .Duration = 60,
                     .CreateTime = 1700000000000,
                     .MediaStream = {.Resolutions = {"4k"}, .AudioType = {}, .ColorRangeType = {"HDR10"}}};

  // The name of a row is printed on failure to tell the cases apart. The documents are built while
  // the table is initialised; printing happens in the loop below.
  struct Case {
    const char* name;
    Json got;
    const char* want;
  } cases[] = {
      {"empty entry", ItemInfo{}.ToJson(),
       R"({"guid":"","lan":"","imdb_id":"","tv_title":"","parent_guid":"","parent_title":"","title":"","type":"",)"
       R"("is_favorite":0,"watched":0,"watched_ts":0,)"
       R"("media_stream":{"resolutions":null,"audio_type":null,"color_range_type":null},)"
       R"("season_number":0,"episode_number":0,"number_of_seasons":0,"number_of_episodes":0,)"
       R"("local_number_of_seasons":0,"local_number_of_episodes":0,"status":"","ancestor_name":"",)"
       R"("ancestor_category":"","ts":0,"duration":0,"single_child_guid":"","file_name":""})"},
      {"full entry", full.ToJson(),
       R"({"guid":"g1","lan":"zh-CN","imdb_id":"tt1","zelk_id":"z1","tv_title":"Show","parent_guid":"p1",)"
       R"("parent_title":"Season 1","title":"Ep","type":"Episode","genres":[18,35],"poster":"/a/b.jpg",)"
       R"("poster_width":300,"poster_height":450,"runtime":42,"is_favorite":1,"watched":1,"watched_ts":30,)"
       R"("vote_average":"7.5","number_of_item":3,)"
       R"("media_stream":{"resolutions":["4k","1080p"],"audio_type":null,"color_range_type":null},)"
       R"("release_date":"2020-01-01","first_air_date":"2019-01-01","last_air_date":"2021-01-01",)"
       R"("season_number":1,"episode_number":2,"air_date":"2020-02-02","number_of_seasons":3,)"
       R"("number_of_episodes":10,"local_number_of_seasons":2,"local_number_of_episodes":8,"status":"1",)"
       R"("overview":"ov","credits":[{"guid":"c1","name":"Ann","job":"Director"},{"guid":"c2","name":"Bob"}],)"
       R"("ancestor_guid":"lib","ancestor_name":"Movies","ancestor_category":"Others","ts":30,"duration":3600,)"
       R"("single_child_guid":"s1","media_guid":"m1","audio_guid":"a1","video_guid":"v1","subtitle_guid":"t1",)"
       R"("file_name":"e.mkv","path":"/v/e.mkv","blacked":1,"last_play":true})"},
      {"empty detail", ItemDetail{}.ToJson(),
       R"({"guid":"","zelk_id":"","tv_title":"","parent_title":"","is_favorite":0,"is_watched":0,"watched_ts":0,)"
       R"("season_number":0,"number_of_episodes":0,"local_number_of_episodes":0,"local_number_of_seasons":0,)"
       R"("can_play":0,"type":"","play_error":"","parent_guid":"","ancestor_name":"","play_item_guid":"",)"
       R"("duration":0,"logic_type":0})"},
      {"full detail", detail.ToJson(),
       R"({"guid":"g1","imdb_id":"tt1","zelk_id":"z1","tv_title":"","parent_title":"","title":"T","logos":"l",)"
       R"("original_title":"o","backdrops":"b","posters":"p","poster_width":1,"poster_height":2,)"
       R"("vote_average":"8","genres":[18],"content_ratings":"PG","release_date":"2020","runtime":90,)"
       R"("production_countries":["US"],"overview":"ov","keywords":["k"],"is_favorite":1,"is_watched":1,)"
       R"("watched_ts":5,"still_path":"s","air_date":"a","season_number":1,"episode_number":2,)"
       R"("number_of_seasons":3,"number_of_episodes":4,"local_number_of_episodes":5,)"
       R"("local_number_of_seasons":6,"can_play":1,"type":"Movie","play_error":"","parent_guid":"pg",)"
       R"("ancestor_name":"Lib","play_item_guid":"e1","duration":0,"logic_type":1})"},
      {"folder answer without lists", FileViewRes{}.ToJson(),
       R"({"mdb_name":"","mdb_category":"","top_dir":"","dir":"","total":0,"list":null,"jump_list":null})"},
      {"folder answer", folder.ToJson(),
       R"({"mdb_name":"Lib","mdb_category":"Others","top_dir":"","dir":"/v/a","total":1,"list":[)"
       R"({"guid":"fv_1","lan":"","imdb_id":"","tv_title":"","parent_guid":"","parent_title":"","title":"",)"
       R"("type":"Directory","is_favorite":0,"watched":0,"watched_ts":0,)"
       R"("media_stream":{"resolutions":null,"audio_type":null,"color_range_type":null},)"
       R"("season_number":0,"episode_number":0,"number_of_seasons":0,"number_of_episodes":0,)"
       R"("local_number_of_seasons":0,"local_number_of_episodes":0,"status":"","ancestor_name":"",)"
       R"("ancestor_category":"","ts":0,"duration":0,"single_child_guid":"","file_name":""}],)"
       R"("jump_list":[{"fv_guid":"fv_0","base_name":"v"}]})"},
      {"person, empty", PersonDetail{}.ToJson(), R"({"guid":"","name":"","profile":"","is_favorite":0})"},
      {"person", PersonDetail{"p", "Ann", "nm1", "Anna", "/p.jpg", "bio", "Director", "Self", 1}.ToJson(),
       R"({"guid":"p","name":"Ann","imdbId":"nm1","original_name":"Anna","profile":"/p.jpg","biography":"bio",)"
       R"("job":"Director","role":"Self","is_favorite":1})"},
      {"media file", file.ToJson(),
       R"({"media_guid":"m1","item_guid":"","filename":"a.mkv","file_path":"/v/a.mkv","duration":60,)"
       R"("create_time":1700000000000,)"
       R"("media_stream":{"resolutions":["4k"],"audio_type":null,"color_range_type":["HDR10"]}})"},
      {"page", PageResult(0, Json::array()), R"({"total":0,"list":[]})"},
      {"page of none", PageResult(0, nullptr), R"({"total":0,"list":null})"},
  };
  // Comparing printed text makes the order of keys count, along with the difference between null,
  // [] and a missing key. Plain dump() throws on invalid UTF-8, so these rows must hold valid text
  // only.
  for (const Case& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.name;
}

// Compact output (indent -1) with non-ASCII characters kept as UTF-8 and not escaped (false). The
// replace handler puts U+FFFD where a byte sequence is invalid; the default handler would throw on
// the awkward entry below.
std::string Printed(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// List pages are answered as text written straight from the records; clients
// and the golden texts above know the document form, so the text must be
// that document as printed, byte for byte, whatever the entries hold.
TEST(ItemInfoJson, TextFormIsThePrintedDocument) {
  using namespace std::string_literals;
  // Holds what a hand-written printer could easily get wrong. In this first text the quote,
  // backslash, tab and newline need escapes, while the slash is printed as it is.
  ItemInfo awkward;
  awkward.Guid = "quote \" backslash \\ slash / tab \t newline \n";
  awkward.Title = "nul \0 and \x01\x1f\x7f"s;
  awkward.TvTitle = "未知季 ©豆瓣 emoji \xF0\x9F\x8E\xAC";
  awkward.FileName = "cut \xE6\x9C";  // invalid UTF-8 is replaced, as the printer does
  // 0x80 is a continuation byte with no lead byte before it. The quote after it checks that
  // escaping goes on normally once the bad byte has been replaced.
  awkward.Path = "stray \x80 byte \" then escapes";
  awkward.Overview = "\b\f\r";
  // A zero inside a list is an element and must be written; only a whole member that is zero can
  // be left out.
  awkward.Genres = {-1, 0, std::numeric_limits<std::int64_t>::max()};
  awkward.PosterWidth = -5;
  awkward.IsFavorite = -1;
  // The smallest int8_t has to be printed as the number -128 and not as a character, and being
  // non-zero it must not be omitted.
  awkward.Blacked = -128;
  // An empty string in a list is still written as "", as only the list itself being empty turns it
  // into null.
  awkward.MediaStream = {.Resolutions = {"8k", ""}, .AudioType = {"\"dts\""}, .ColorRangeType = {}};
  // The first credit is written as an object with an empty guid and name, without "job": empty
  // records in a list are not skipped.
  awkward.Credits = {{"", "", ""}, {"c\n", "名", "job \\"}};
  // The minimum has no positive counterpart in 64 bits, so a writer that negates first and then
  // prints the digits would overflow here.
  awkward.Duration = std::numeric_limits<std::int64_t>::min();
  awkward.LastPlay = true;

  // Stands before and after the awkward entry in one case, so anything that entry left behind in
  // the writer would spoil the second copy.
  ItemInfo plain{.Guid = "g", .Title = "Plain", .Type = "Movie", .Duration = 60};

  // The rows cover both lists empty, entries without jumps and jumps without entries, so each list
  // is seen as null and as an array.
  const struct {
    const char* name;
    FileViewRes res;
  } cases[] = {
      {"nothing", FileViewRes{}},
      {"empty entries", FileViewRes{.Total = 2, .List = {ItemInfo{}, ItemInfo{}}}},
      {"awkward texts",
       FileViewRes{.MdbName = "库 \"x\"", .Dir = "/a\\b", .Total = 3, .List = {plain, awkward, plain}}},
      {"jumps only", FileViewRes{.TopDir = "/t", .JumpList = {{"fv_0", ""}, {"fv_1", "a\tb"}}}},
  };
  for (const auto& c : cases) {
    // Both sides start from the same record but take different sinks, so a member added to or
    // omitted from only one form fails here.
    EXPECT_EQ(c.res.ToText(), Printed(c.res.ToJson())) << c.name;

    // The envelope around a written page, and around a document.
    const Result written = SuccessText(c.res.ToText());
    // SuccessText is handed the page already as text. Its envelope must read exactly like the one
    // Success makes around the document.
    EXPECT_EQ(written.ToText(), Printed(Success(c.res.ToJson()).ToJson())) << c.name;
    // The same result asked for its document must also agree, so a caller may use either form of a
    // page that was stored as text.
    EXPECT_EQ(Printed(written.ToJson()), Printed(Success(c.res.ToJson()).ToJson())) << c.name;
  }
  // Results without a written page: an error whose message needs escaping, a success with no data
  // given and one with an empty array.
  for (const Result& r : {NewZelkError(-1, "bad \"x\"\n"), Success(), Success(Json::array())}) {
    EXPECT_EQ(r.ToText(), Printed(r.ToJson())) << r.Msg;
  }
}

// 7.3 and 0.1 have no exact binary form; 7.3 is stored slightly below its value, yet "7.3" is the
// shortest text that reads back to the same double. Whole numbers such as 8.0 and 10 must come
// without a point or an exponent, and zero as "0", not as the empty text that stands for no
// rating.
TEST(ItemInfoJson, RatingsAsShortestDecimalText) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{7.5, "7.5"}, {8.0, "8"}, {6.25, "6.25"}, {0.1, "0.1"}, {7.3, "7.3"}, {0, "0"}, {10, "10"}};
  for (const Case& c : cases) EXPECT_EQ(ShortestDecimal(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zelk::model
