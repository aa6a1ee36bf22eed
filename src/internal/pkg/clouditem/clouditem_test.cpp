/*
 * Calls the metadata client's functions against the fixture's service and checks two things: the
 * records decoded from its answers and the requests that reached it. A test arms faults with
 * SetFaults, calls the client, then looks at the result and at what NewBodies, NewRequests or
 * Requests recorded. The table and genre tests also work on zelkcache, deleting entries to force a
 * refresh. Steps within a test build on each other: a list fetched early is the previous list that
 * a later failed refresh must return.
 */
#include "internal/pkg/clouditem/clouditem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/pkg/clouditem/standin_fixture.h"

namespace zelk::clouditem {
namespace {

using namespace std::chrono_literals;
using MetadataClientTest = testing::MetadataServiceTest;

// The request bodies exactly as written: member order, and members left out
// when empty or zero where the service expects them absent.
TEST(RequestJsonTest, ExactBodies) {
  // Each row pairs a built body with its full text. ordered_json keeps members in insertion order,
  // so comparing text catches a moved member as well as a changed value.
  struct Case {
    const char* name;
    nlohmann::ordered_json got;
    const char* want;
  } cases[] = {
      {"scan file",
       ToJson(FileScrapReq{.FileName = "/lib/a.mkv", .FileHash = "h1", .Language = "en-US", .Nfo = NfoReq{}}),
       R"({"fileName":"/lib/a.mkv","fileHash":"h1","language":"en-US","nfo":{"season":-1,"episode":-1,"type":"","source":"","sourceId":""},"includeAdult":false,"thirdPartyHash":""})"},
      {"everything",
       ToJson(FileScrapReq{"T", "/d/f.mkv", "h", "zh-CN", "9", "tmdb_id",
                           NfoReq{2, 3, "Episode", "2001", "imdb_id", "tt1"}, true, "cloud"}),
       R"({"title":"T","fileName":"/d/f.mkv","fileHash":"h","language":"zh-CN","sourceId":"9","source":"tmdb_id","nfo":{"season":2,"episode":3,"type":"Episode","year":"2001","source":"imdb_id","sourceId":"tt1"},"includeAdult":true,"thirdPartyHash":"cloud"})"},
      {"show detail", ToJson(ZelkScrapReq{.SourceId = "t-100", .Language = "en-US", .Source = "zelk_id"}),
       R"({"sourceId":"t-100","language":"en-US","source":"zelk_id","isRescrap":false})"},
      {"episode detail on a rescrape", ToJson(ZelkScrapReq{"t-100", "en-US", "zelk_id", 1, 2, true, "fh"}),
       R"({"sourceId":"t-100","language":"en-US","source":"zelk_id","season":1,"episode":2,"isRescrap":true,"fileHash":"fh"})"},
      {"search", ToJson(SearchReq{"lat", "title", "en", "", false}),
       R"({"keyword":"lat","keywordType":"title","language":"en","includeAdult":false})"},
      {"search with type", ToJson(SearchReq{"lat", "title", "en", "Movie", true}),
       R"({"keyword":"lat","keywordType":"title","language":"en","type":"Movie","includeAdult":true})"},
  };
  // dump() without an argument writes the compact form, which is why the expected strings have no
  // spaces between members.
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.name;
}

// The ten calls below leave ten recorded requests, compared in order with `want` and `routes` at
// the end. Adding, dropping or moving a call means changing both lists in the same place.
TEST_F(MetadataClientTest, EveryRouteSendsItsBodyAndDecodesTheCatalogue) {
  // An Nfo that is set but default still goes out in full, with -1 for season and episode. Left
  // unset, as in the hash search below, the member is missing from the body.
  auto item = RequestItem(
      {.FileName = "/lib/m/The.Lattice.1999.1080p.mkv", .FileHash = "h", .Language = "en-US", .Nfo = NfoReq{}});
  ASSERT_TRUE(item) << item.error().Text();
  // ASSERT ends the test here if a part is missing; EXPECT would go on and dereference an empty
  // optional on the next line.
  ASSERT_TRUE(item->movie && item->cleanData);
  const Movie& m = *item->movie;
  EXPECT_EQ(m.zelk_id, "m-603");
  EXPECT_EQ(m.tmdb_id, 603);
  EXPECT_EQ(m.runtime, 136);
  EXPECT_EQ(m.poster_path, "/p603.jpg");
  EXPECT_FALSE(m.homepage.has_value());  // null
  EXPECT_FALSE(m.belongs_to_collection.has_value());
  // The sizes are asserted first because the lines below index element 0, which is undefined for
  // an empty list.
  ASSERT_TRUE(m.credits && m.credits->cast.size() == 1 && m.credits->crew.size() == 1);
  EXPECT_EQ(m.credits->cast[0].id, "p-1");  // a credit's person id is text
  EXPECT_EQ(m.credits->cast[0].profile_path, "/pp1.png");
  EXPECT_FALSE(m.credits->crew[0].profile_path.has_value());
  ASSERT_TRUE(m.images && m.images->backdrops.size() == 1);
  // A null language leaves the optional empty, so an image without a language can be told from one
  // marked "zh".
  EXPECT_FALSE(m.images->backdrops[0].iso_639_1.has_value());
  EXPECT_EQ(m.images->posters[1].iso_639_1, "zh");
  ASSERT_TRUE(m.release_dates && m.release_dates->results.size() == 1);
  EXPECT_EQ(m.release_dates->results[0].release_dates[0].certification, "R");
  EXPECT_EQ(m.alternative_titles->titles[0].title, "网格");
  EXPECT_EQ(item->cleanData->tmdbId, 603);
  // at() throws when the title has no entry, so a missing key fails the test instead of being
  // inserted as an empty list.
  EXPECT_EQ(item->cleanData->pinYin.at("网格"), std::vector<std::string>{"wang ge"});
  // An answer for a film fills `movie` and `cleanData`; the members for the other kinds of record
  // stay empty.
  EXPECT_FALSE(item->episode || item->tv || item->season || item->person);

  auto third = SearchByThirdPartyHash({.Language = "en-US", .ThirdPartyHash = "cloudhash-lattice"});
  ASSERT_TRUE(third && third->movie);
  EXPECT_EQ(third->movie->title, "The Lattice");

  // Season and Episode stay 0 here, which ToJson leaves out. The same request therefore serves the
  // show lookup and, further down, the season lookup without a season.
  const ZelkScrapReq show{.SourceId = "t-100", .Language = "en-US", .Source = "zelk_id"};
  auto tv = RequestTVDetail(show);
  ASSERT_TRUE(tv && tv->tv);
  EXPECT_EQ(tv->tv->id, 1399);  // the public database's id is a number
  EXPECT_EQ(tv->tv->zelk_id, "t-100");
  EXPECT_FALSE(tv->tv->backdrop_path.has_value());
  ASSERT_EQ(tv->tv->seasons.size(), 1u);
  EXPECT_EQ(tv->tv->seasons[0].id, "s-100-1");
  EXPECT_EQ(tv->tv->content_ratings->results[0].rating, "TV-MA");
  EXPECT_EQ(tv->tv->created_by[0].id, 77);

  // The positional values are SourceId, Language, Source and Season; a fifth would be Episode, as
  // in the episode call below.
  auto season = RequestSeasonDetail({"t-100", "en-US", "zelk_id", 1});
  ASSERT_TRUE(season && season->season);
  EXPECT_EQ(season->season->episodes.size(), 2u);
  EXPECT_EQ(season->season->episodes[1].id, 63057);
  EXPECT_EQ(season->season->episodes[1].show_id, "t-100");
  EXPECT_EQ(season->season->credits->cast[0].character, "Keeper");
  auto season0 = RequestSeasonDetail(show);  // season 0: absent, and the catalogue has none
  ASSERT_TRUE(season0);
  // Finding nothing is not an error: the result holds a value whose members are empty, so callers
  // must check `season` as well as the result.
  EXPECT_FALSE(season0->season || season0->cleanData);

  auto episode = RequestEpisodeDetail({"t-100", "en-US", "zelk_id", 1, 2});
  ASSERT_TRUE(episode && episode->episode);
  EXPECT_EQ(episode->episode->zelk_id, "e-2");
  EXPECT_EQ(episode->cleanData->zelkId, "t-100");  // the show's id

  // Source names the catalogue that SourceId belongs to. Number 6384 under "tmdb_id" comes back as
  // the person whose zelk_id is "p-1".
  auto person = RequestPersonDetail({.SourceId = "6384", .Language = "en-US", .Source = "tmdb_id"});
  ASSERT_TRUE(person && person->person);
  EXPECT_EQ(person->person->zelk_id, "p-1");
  EXPECT_EQ(person->person->also_known_as, std::vector<std::string>{"R. Vale"});
  EXPECT_EQ(person->person->birthday, "1964-09-02");
  EXPECT_FALSE(person->person->deathday.has_value());
  EXPECT_EQ(person->cleanData->zelkId, "p-1");

  // The same film as in the first call, reached through its "imdb_id" key instead of a file name.
  auto movie = RequestMovie({.SourceId = "tt0133093", .Language = "en-US", .Source = "imdb_id"});
  ASSERT_TRUE(movie && movie->movie);
  EXPECT_EQ(movie->movie->zelk_id, "m-603");

  // The fourth argument is the type and the fifth includeAdult. An empty type is left out of the
  // body, as the last two entries of `want` show.
  auto found = Search("lattice", "title", "en-US", "", false);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].sourceId, "m-603");
  EXPECT_EQ((*found)[0].type, "movie");
  // The keyword is sent as typed: the last expected body still has it in upper case.
  auto shows = Search("HARBOUR", "title", "en-US", "", false);
  ASSERT_TRUE(shows && shows->size() == 1);
  EXPECT_EQ((*shows)[0].NumberOfSeasons, 1);

  // What went over the wire, member for member, every request signed.
  const std::vector<std::string> want = {
      R"({"fileName":"/lib/m/The.Lattice.1999.1080p.mkv","fileHash":"h","language":"en-US","nfo":{"season":-1,"episode":-1,"type":"","source":"","sourceId":""},"includeAdult":false,"thirdPartyHash":""})",
      R"({"language":"en-US","includeAdult":false,"thirdPartyHash":"cloudhash-lattice"})",
      R"({"sourceId":"t-100","language":"en-US","source":"zelk_id","isRescrap":false})",
      R"({"sourceId":"t-100","language":"en-US","source":"zelk_id","season":1,"isRescrap":false})",
      R"({"sourceId":"t-100","language":"en-US","source":"zelk_id","isRescrap":false})",
      R"({"sourceId":"t-100","language":"en-US","source":"zelk_id","season":1,"episode":2,"isRescrap":false})",
      R"({"sourceId":"6384","language":"en-US","source":"tmdb_id","isRescrap":false})",
      R"({"sourceId":"tt0133093","language":"en-US","source":"imdb_id","isRescrap":false})",
      R"({"keyword":"lattice","keywordType":"title","language":"en-US","includeAdult":false})",
      R"({"keyword":"HARBOUR","keywordType":"title","language":"en-US","includeAdult":false})",
  };
  // Comparing whole vectors checks the number, the order and the text of the bodies in one step.
  EXPECT_EQ(NewBodies(), want);
  const std::vector<std::string> routes = {"/search/item",      "/search/byThirdPartyHash",
                                           "/detail/tv",        "/detail/tv/season",
                                           "/detail/tv/season", "/detail/tv/season/episode",
                                           "/detail/person",    "/detail/movie",
                                           "/search/multi",     "/search/multi"};
  auto seen = NewRequests();
  // Stops on a count mismatch, since the loop indexes `routes` with positions taken from `seen`.
  ASSERT_EQ(seen.size(), routes.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["route"], routes[i]);
    EXPECT_EQ(seen[i]["method"], "POST");
    // A record without "signOk" reads as false, so a request whose signature was not confirmed
    // fails here too.
    EXPECT_EQ(seen[i].value("signOk", false), true) << seen[i].dump();
  }
}

// Absent and null members give zero values, unknown members are ignored, a
// member of the wrong type fails the decode, and a non-JSON or failed answer
// is no error but leaves the data empty.
TEST_F(MetadataClientTest, DecodingRules) {
  // Null is tried on an optional record, a text, an optional text, a number and a list. Unknown
  // members sit at three depths: beside `data`, inside it and inside the movie. The extra braces
  // around {"id", "p"} make `cast` an array holding one object, which has no other member.
  const nlohmann::json odd = {{"code", 0},
                              {"data",
                               {{"cleanData", nullptr},
                                {"movie",
                                 {{"zelk_id", "m-1"},
                                  {"title", nullptr},
                                  {"poster_path", nullptr},
                                  {"budget", nullptr},
                                  {"genres", nullptr},
                                  {"brand_new_member", {{"x", 1}}},
                                  {"credits", {{"cast", {{{"id", "p"}}}}}}}},
                                {"extra", 1}}},
                              {"unknown", true}};
  // A fault is keyed by "metadata:" plus the route, and "times" is the number of requests it
  // applies to.
  standin_->SetFaults({{"metadata:/detail/movie", {{"answer", odd}, {"times", 1}}}});
  auto got = RequestMovie({.SourceId = "m-1", .Source = "zelk_id"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->cleanData.has_value());
  ASSERT_TRUE(got->movie);
  // Null becomes "" in a plain text member but leaves an optional one empty, so only optional
  // members such as poster_path can tell null from an empty text.
  EXPECT_EQ(got->movie->title, "");
  EXPECT_FALSE(got->movie->poster_path.has_value());
  EXPECT_EQ(got->movie->budget, 0);
  EXPECT_TRUE(got->movie->genres.empty());
  ASSERT_EQ(got->movie->credits->cast.size(), 1u);
  EXPECT_EQ(got->movie->credits->cast[0].name, "");

  // `error` says whether the call itself must fail. The HTTP 500 and text/html rows carry a
  // well-formed movie, so an empty result there shows that the body was not decoded at all.
  struct Case {
    const char* name;
    nlohmann::json fault;
    bool error;
  } cases[] = {
      {"a number where text belongs", {{"answer", {{"data", {{"movie", {{"zelk_id", 603}}}}}}}}, true},
      {"text where a number belongs", {{"answer", {{"data", {{"movie", {{"runtime", "136"}}}}}}}}, true},
      {"malformed JSON", {{"body_raw", "{\"code\":0,\"data\":{"}}, true},
      {"HTTP 500 with a JSON body", {{"status", 500}, {"body_raw", R"({"data":{"movie":{"zelk_id":"m"}}})"}}, false},
      {"not declared JSON",
       {{"body_raw", R"({"data":{"movie":{"zelk_id":"m"}}})"}, {"content_type", "text/html"}},
       false},
      {"dropped connection", {{"drop", true}}, true},
  };
  for (const auto& c : cases) {
    // The rows are const, so a copy takes the "times" limit that holds the fault to this row's
    // single request.
    auto fault = c.fault;
    fault["times"] = 1;
    standin_->SetFaults({{"metadata:/detail/movie", fault}});
    auto r = RequestMovie({.SourceId = "m-603", .Source = "zelk_id"});
    // `!r` is true for a failed call, which makes it directly comparable with the expected flag.
    EXPECT_EQ(!r, c.error) << c.name;
    if (r) {
      EXPECT_FALSE(r->movie.has_value()) << c.name;
    }
  }
}

// Identification makes at most two attempts, one pause apart, after a failed
// exchange or a 429 envelope; the detail requests make exactly one.
TEST_F(MetadataClientTest, RetryRule) {
  const FileScrapReq req{.FileName = "/x/The Lattice (1999).mkv", .Language = "en-US"};
  // `requests` is the number of attempts expected; `error` and `movie` describe the final result.
  // With 429 on both attempts the row expects 2 requests, no error and a movie: once the attempts
  // are used up, the last answer's data is returned in spite of its code.
  struct Case {
    const char* name;
    nlohmann::json fault;
    std::size_t requests;
    bool error;
    bool movie;
  } cases[] = {
      {"429 twice: the second answer's data", {{"code", 429}, {"times", 2}}, 2, false, true},
      {"429 once", {{"code", 429}, {"times", 1}}, 2, false, true},
      {"dropped twice: the second error", {{"drop", true}, {"times", 2}}, 2, true, false},
      {"dropped once", {{"drop", true}, {"times", 1}}, 2, false, true},
      {"HTTP 500 is an answer, not retried", {{"status", 500}, {"times", 1}}, 1, false, false},
  };
  for (const auto& c : cases) {
    standin_->SetFaults({{"metadata:/search/item", c.fault}});
    // Requests() also holds those of earlier rows, so each row counts by difference.
    const auto before = Requests().size();
    // The steady clock cannot be set back, so a change of the system time does not distort the
    // measured pause.
    const auto start = std::chrono::steady_clock::now();
    auto r = RequestItem(req);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(Requests().size() - before, c.requests) << c.name;
    EXPECT_EQ(!r, c.error) << c.name;
    if (r) {
      EXPECT_EQ(r->movie.has_value(), c.movie) << c.name;
    }
    // A pause follows every failed attempt, the last one included.
    const bool twoPauses = c.fault.contains("code") ? c.fault["times"] == 2 : c.error;
    // Two pauses are expected in the rows "429 twice" and "dropped twice". A code fault is judged
    // by its count, a drop by the final error, since one drop alone ends in success. Only a lower
    // bound is checked, so a slow machine cannot fail the test.
    if (twoPauses) {
      EXPECT_GE(took, 100ms) << c.name;
    }
  }

  // The fault covers one request, so a second attempt would have succeeded. The error and the
  // count of 1 both show that none was made.
  standin_->SetFaults({{"metadata:/detail/tv", {{"drop", true}, {"times", 1}}}});
  const auto before = Requests().size();
  EXPECT_FALSE(RequestTVDetail({.SourceId = "t-100", .Source = "zelk_id"}));
  EXPECT_EQ(Requests().size() - before, 1u);
}

// GetLanKV takes the language first and the table second, while the cache key and FallbackFile put
// the table first: ("en", "iso6392") is kept under "lankv-iso6392-en".
TEST_F(MetadataClientTest, LanguageTablesKeepThePreviousTableOnFailure) {
  auto first = GetLanKV("en", "iso6392");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].key, "chi");
  EXPECT_EQ(NewRequests().back()["target"], "/lan/iso6392?lan=en");
  // Cached: no second request.
  const auto n = NewRequests().size();
  EXPECT_EQ(GetLanKV("en", "iso6392").size(), 2u);
  // An unchanged count proves that the second call was answered from the cache; the equal size
  // alone would not.
  EXPECT_EQ(NewRequests().size(), n);

  // The entry runs out and the refresh fails in each way: the previous table stays.
  for (const nlohmann::json& fault : {nlohmann::json{{"status", 500}}, nlohmann::json{{"drop", true}},
                                      nlohmann::json{{"body_raw", "<html>"}, {"content_type", "text/html"}}}) {
    // Deleting the entry forces a refresh without waiting for it to expire. Every pass needs this,
    // or the call could be answered from the cache and never meet the fault.
    zelkcache::Delete("lankv-iso6392-en");
    auto f = fault;
    f["times"] = 1;
    standin_->SetFaults({{"metadata:/lan/iso6392", f}});
    auto kept = GetLanKV("en", "iso6392");
    ASSERT_EQ(kept.size(), 2u) << fault.dump();
    EXPECT_EQ(kept[1].value, "English") << fault.dump();
  }

  // No previous table: the fallback file ("?lan=" is part of its name), kept.
  std::filesystem::create_directories(root_->Path() / "json/tag");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before GetLanKV reads it.
  std::ofstream(FallbackFile("iso6392", "zh")) << R"([{"key":"fre","value":"法语"}])";
  EXPECT_TRUE(FallbackFile("iso6392", "zh").ends_with("/json/tag/iso6392?lan=zh.json"));
  standin_->SetFaults({{"metadata:/lan/iso6392", {{"status", 500}, {"times", 1}}}});
  auto file = GetLanKV("zh", "iso6392");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].value, "法语");
  // A table read from the file is cached like one from the service.
  EXPECT_TRUE(zelkcache::Has("lankv-iso6392-zh"));

  // Neither: empty, nothing kept, so the next call asks again and gets the table.
  standin_->SetFaults({{"metadata:/lan/iso3166", {{"status", 502}, {"times", 1}}}});
  EXPECT_TRUE(GetLanKV("fr", "iso3166").empty());
  EXPECT_FALSE(zelkcache::Has("lankv-iso3166-fr"));
  // The fault was used up by the call before, so this one gets the service's real answer. Had the
  // empty result been cached, it would come back here instead.
  EXPECT_EQ(GetLanKV("fr", "iso3166").size(), 2u);
  zelkcache::Delete("lankv-iso3166-fr");
}

TEST_F(MetadataClientTest, Genres) {
  auto en = RequestGenres("en");
  ASSERT_EQ(en.size(), 3u);
  EXPECT_EQ(en[0].zelk_id, 28);  // a number here
  EXPECT_EQ(NewBodies().back(), R"({"language":"en"})");

  // An empty list is a good answer and is kept.
  auto fr = RequestGenres("fr");
  EXPECT_TRUE(fr.empty());
  // Only the cache entry tells this good but empty answer from a failed refresh, as both can
  // return an empty list.
  EXPECT_TRUE(zelkcache::Has("genres-fr"));

  // data null is a failed refresh: the previous list stays; with none, the file.
  zelkcache::Delete("genres-en");
  // The count of two keeps the fault armed for the "zh" call further down as well as for the "en"
  // call that follows.
  standin_->SetFaults({{"metadata:/genres", {{"answer", {{"code", 0}, {"data", nullptr}}}, {"times", 2}}}});
  EXPECT_EQ(RequestGenres("en").size(), 3u);
  // ofstream does not create missing folders, so the directory has to exist before the file is
  // written.
  std::filesystem::create_directories(root_->Path() / "json/tag");
  std::ofstream(FallbackFile("genres", "zh")) << R"([{"zelk_id":1,"name":"A"},{"zelk_id":2,"name":"A"}])";
  auto zh = RequestGenres("zh");
  // The two entries share the name "A" and differ in zelk_id; both must survive, so entries are
  // not merged by name.
  ASSERT_EQ(zh.size(), 2u);
  EXPECT_EQ(zh[1].zelk_id, 2);
}

}  // namespace
}  // namespace zelk::clouditem
