/*
 * Exercises NFO reading and artwork copying against real files in a temporary directory, plus the
 * name-based artwork choice on plain lists. NfoTest hands out folders by name, and its tests
 * create their files before the first lookup because folder listings are cached. LocalPosterTest
 * also opens a library database and registers a server, whose metadata directory receives the
 * copied images. Many of the refusal tests plant a recognisable id or title in the forbidden file,
 * so a leak would show up as a wrong value and not just as a missing error.
 */
#include "internal/service/nfo/nfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/service/setting/setting.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/util/opened_file.h"
#include "support/tempdir.h"

namespace zelk::nfo {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

// Gives each test its own temporary directory, in which the folders are made on demand.
class NfoTest : public ::testing::Test {
 protected:
  // A folder of its own per call, since folder listings are cached for 60 s.
  fs::path Folder(const std::string& name) {
    // An existing folder is handed back as it is, so cases that must not see each other's files
    // need different names.
    fs::path dir = tmp_.Path() / name;
    fs::create_directories(dir);
    return dir;
  }
  TempDir tmp_;
};

TEST_F(NfoTest, RecognitionHintsFromTheVideosOwnNfo) {
  // One row is a folder holding a video and perhaps an NFO, followed by the hints expected from
  // it. Numbers that stay unknown are -1, and an empty type means that no NFO was usable.
  struct Case {
    const char* name;
    const char* video;
    const char* nfo;  // nullptr: no NFO beside the video
    const char* type;
    std::int64_t season;
    std::int64_t episode;
    const char* tmdb;
    const char* imdb;
  };
  // The rows walk through the layers. In "season from name" the NFO gives episode 3 and the file
  // name adds season 4. In "uniqueid fallback" the empty tmdbid lets the list decide, where "TMDB"
  // does not match and 603 comes before 604. In "season as a word" one bad number discards the
  // whole NFO, so tmdbid 5 is lost too and only 1 and 2 from the name remain.
  const Case cases[] = {
      {"episode", "Film.mkv", "<episodedetails><season>2</season><episode>5</episode></episodedetails>", "Episode", 2,
       5, "", ""},
      {"movie", "Film.mkv", "<movie><title>F</title><tmdbid>11</tmdbid></movie>", "Movie", -1, -1, "11", ""},
      {"episode only", "Film.mkv", "<x><episode>3</episode></x>", "Episode", -1, 3, "", ""},
      {"season from name", "Show.S04.mkv", "<x><episode> 3 </episode></x>", "Episode", 4, 3, "", ""},
      {"uniqueid fallback", "Film.mkv",
       "<movie><tmdbid></tmdbid><uniqueid type=\"TMDB\">1</uniqueid><uniqueid type=\"tmdb\">603</uniqueid>"
       "<uniqueid type=\"tmdb\">604</uniqueid><uniqueid type=\"imdb\">tt0133093</uniqueid></movie>",
       "Movie", -1, -1, "603", "tt0133093"},
      {"own ids win over uniqueid", "Film.mkv",
       "<movie><tmdbid>7</tmdbid><uniqueid type=\"tmdb\">603</uniqueid></movie>", "Movie", -1, -1, "7", ""},
      {"declared utf-8 and a BOM", "Film.mkv",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><movie><tmdbid>5</tmdbid></movie>", "Movie", -1, -1, "5",
       ""},
      {"namespaced elements", "Film.mkv", "<k:movie xmlns:k=\"u\"><k:tmdbid>9</k:tmdbid></k:movie>", "Movie", -1, -1,
       "9", ""},
      // Unreadable NFO files count as absent: only the file name's numbers.
      {"season as a word", "Show.S01E02.mkv", "<x><season>one</season><tmdbid>5</tmdbid></x>", "", 1, 2, "", ""},
      {"other encoding", "Film.mkv", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><movie><tmdbid>5</tmdbid></movie>",
       "", -1, -1, "", ""},
      {"malformed", "Film.mkv", "<movie><tmdbid>5</movie>", "", -1, -1, "", ""},
      {"number overflow", "Film.mkv", "<x><episode>99999999999999999999</episode></x>", "", -1, -1, "", ""},
      {"no nfo", "Show.S01E02.mkv", nullptr, "", 1, 2, "", ""},
      {"no nfo, no numbers", "Film.mkv", nullptr, "", -1, -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row has its own folder; in a shared one, a cached listing or the NFO of an earlier
    // "Film.mkv" row would leak into the next.
    const fs::path dir = Folder(c.name);
    WriteFile(dir / c.video, "video");
    // stem() drops only the last extension, which gives the same name that the lookup builds:
    // "Show.S04.mkv" becomes "Show.S04.nfo".
    if (c.nfo != nullptr) WriteFile(dir / (fs::path(c.video).stem().string() + ".nfo"), c.nfo);
    const NFOInfo got = GetNfoInfoFromFile(dir.string(), c.video);
    EXPECT_EQ(got.ItemType, c.type);
    EXPECT_EQ(got.Season, c.season);
    EXPECT_EQ(got.Episode, c.episode);
    EXPECT_EQ(got.TmdbId, c.tmdb);
    EXPECT_EQ(got.ImdbId, c.imdb);
  }
}

TEST_F(NfoTest, NfoIsFoundByExactName) {
  const fs::path dir = Folder("exact");
  // This name differs from the wanted one in case alone, and the next has an extra part; neither
  // may be taken for "Film.nfo".
  WriteFile(dir / "Film.NFO", "<movie><tmdbid>1</tmdbid></movie>");
  WriteFile(dir / "Film.2009.nfo", "<movie><tmdbid>2</tmdbid></movie>");
  EXPECT_EQ(FindNfoBeside(dir.string(), "Film.mkv"), "");
  EXPECT_EQ(FindNfoBeside(dir.string(), "Film.2009.mkv"), (dir / "Film.2009.nfo").string());
  EXPECT_EQ(GetNfoInfoFromFile(dir.string(), "Film.2009.mkv").TmdbId, "2");
}

TEST_F(NfoTest, ShowNfoMergesIntoEpisodes) {
  // tvshow.nfo in the show folder, the episodes one level down.
  const fs::path show = Folder("Show");
  // The season folder has no tvshow.nfo, so the lookup has to step up to its parent.
  const fs::path season = show / "Season 1";
  fs::create_directories(season);
  // The uniqueid 999 disagrees with tmdbid 1399 on purpose: 1399 must be the id that reaches the
  // episodes.
  WriteFile(show / "tvshow.nfo",
            "<tvshow><title>The Show</title><tmdbid>1399</tmdbid><imdbid>tt0944947</imdbid>"
            "<uniqueid type=\"tmdb\">999</uniqueid></tvshow>");

  // Folder listings are cached for 60 s: every file is there before the
  // first look.
  WriteFile(season / "Show.S01E02.mkv", "v");
  // Title "Ep" and id 555 are there to be overridden by the show's values, while season 1 and
  // episode 3 must survive.
  WriteFile(season / "Show.S01E03.nfo",
            "<episodedetails><title>Ep</title><tmdbid>555</tmdbid><season>1</season><episode>3</episode>"
            "</episodedetails>");
  // This NFO has no season or episode, which makes it a movie even though it lies in a season
  // folder.
  WriteFile(season / "Extra.nfo", "<movie><title>Extra</title><tmdbid>77</tmdbid></movie>");

  // Without an NFO of its own: the show's record with the name's numbers.
  NFOInfo bare = GetNfoInfoFromFile(season.string(), "Show.S01E02.mkv");
  // The type stays "TV" because the record is the show's own; the file name only fills in the
  // numbers.
  EXPECT_EQ(bare.ItemType, "TV");
  EXPECT_EQ(bare.Title, "The Show");
  EXPECT_EQ(bare.TmdbId, "1399");
  EXPECT_EQ(bare.ImdbId, "tt0944947");
  EXPECT_EQ(bare.Season, 1);
  EXPECT_EQ(bare.Episode, 2);

  // An episode NFO keeps its numbers and takes the show's ids and title.
  NFOInfo episode = GetNfoInfoFromFile(season.string(), "Show.S01E03.mkv");
  EXPECT_EQ(episode.ItemType, "Episode");
  EXPECT_EQ(episode.Title, "The Show");
  // 555 gives way to the show's id.
  EXPECT_EQ(episode.TmdbId, "1399");
  EXPECT_EQ(episode.Season, 1);
  EXPECT_EQ(episode.Episode, 3);

  // A movie NFO is returned unchanged, tvshow.nfo or not.
  NFOInfo movie = GetNfoInfoFromFile(season.string(), "Extra.mkv");
  EXPECT_EQ(movie.ItemType, "Movie");
  EXPECT_EQ(movie.Title, "Extra");
  EXPECT_EQ(movie.TmdbId, "77");
}

TEST_F(NfoTest, FullDescriptionAndRootTypes) {
  const fs::path dir = Folder("full");
  // The text mixes an escaped ampersand, a CDATA section, repeated elements and an unknown
  // element, so that one document covers how each is treated.
  WriteFile(dir / "A.nfo",
            "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
            "<movie><title>A &amp; B</title><originaltitle><![CDATA[Orig]]></originaltitle><year>1999</year>"
            "<plot>Plot</plot><country>US</country><thumb>t1.jpg</thumb><thumb>t2.jpg</thumb>"
            "<releasedate>1999-03-31</releasedate><tmdbid>603</tmdbid><genre>Action</genre><genre>Sci-Fi</genre>"
            "<unknown>x</unknown>"
            "<actor><name>Keanu</name><role>Neo</role><tmdbid>6384</tmdbid><thumb>http://h/k.jpg</thumb></actor>"
            "<actor><name>Carrie</name><tmdbid></tmdbid></actor></movie>");
  auto got = ParseNfoInfoV2(dir.string(), "A.mkv");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ItemType, "Movie");
  EXPECT_EQ(got->Title, "A & B");
  EXPECT_EQ(got->OriTitle, "Orig");
  EXPECT_EQ(got->Year, "1999");
  // Of the two thumb elements the first is kept, whereas every genre is collected.
  EXPECT_EQ(got->Thumb, "t1.jpg");
  // An absent number is 0 in this record, not -1 as in NFOInfo.
  EXPECT_EQ(got->Season, 0);
  EXPECT_EQ(got->Episode, 0);
  EXPECT_EQ(got->Genres, (std::vector<std::string>{"Action", "Sci-Fi"}));
  ASSERT_EQ(got->Actors.size(), 2u);
  EXPECT_EQ(got->Actors[0], (Actor{"Keanu", "Neo", "", 6384, "http://h/k.jpg"}));
  // An empty tmdbid element reads as 0; text that is not a number fails the whole parse, as the
  // "abc" case below shows.
  EXPECT_EQ(got->Actors[1].Tmdbid, 0);

  // Here the root element decides the type, unlike the hints, where the numbers do. A root such as
  // "musicvideo" comes out as "Video".
  const std::pair<const char*, const char*> roots[] = {
      {"movie", "Movie"}, {"tvshow", "TV"}, {"episodedetails", "Episode"}, {"musicvideo", "Video"}};
  for (const auto& [root, type] : roots) {
    auto parsed = ParseNfoInfoV2Text(std::string("<") + root + "><title>x</title></" + root + ">");
    ASSERT_TRUE(parsed) << root;
    EXPECT_EQ(parsed->ItemType, type) << root;
  }
  EXPECT_FALSE(ParseNfoInfoV2Text("<movie><actor><tmdbid>abc</tmdbid></actor></movie>"));
  EXPECT_FALSE(ParseNfoInfoV2(dir.string(), "Missing.mkv"));
}

// Files planted in a library folder must never crash, hang, exhaust memory or
// leak another file's content into the catalogue.
TEST_F(NfoTest, HostileNfoFilesAreRefusedOrReadSafely) {
  // Each level repeats the one before ten times: 3 bytes become 30, then 300, then 3000 for lol9.
  // That is small enough to expand, so the refusal must come from the declarations and not from
  // running out of memory.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
      "<!ENTITY lol9 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">]>"
      "<movie><title>&lol9;</title><tmdbid>1</tmdbid></movie>";
  // If this entity were loaded, the content of a system file would end up in the title.
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
      "<movie><title>&xxe;</title><tmdbid>1</tmdbid></movie>";
  // A parameter entity is used inside the document type itself, so merely reading the declaration
  // could trigger a fetch, with no reference in the body.
  const std::string parameter =
      "<!DOCTYPE m [<!ENTITY % p SYSTEM \"http://127.0.0.1:1/x.dtd\"> %p;]><movie><tmdbid>1</tmdbid></movie>";
  std::string deep;
  // The text is 600,000 bytes, well below kMaxNfoBytes, so the size limit does not help: the
  // parser itself must survive the nesting and report the missing end tags.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  // C3 announces a two-byte character, but 28 is not a continuation byte.
  const std::string invalidUtf8 = "<movie><title>\xC3\x28</title><tmdbid>1</tmdbid></movie>";
  // C0 AF is a two-byte spelling of "/", which UTF-8 forbids because a shorter form exists.
  const std::string overlong = "<movie><title>\xC0\xAF</title><tmdbid>1</tmdbid></movie>";
  // These bytes would encode U+D800, a surrogate half that is not a character in UTF-8.
  const std::string surrogate = "<movie><title>\xED\xA0\x80</title><tmdbid>1</tmdbid></movie>";
  // The rows only point at the strings above, which must stay alive through the loop.
  const std::pair<const char*, const std::string*> refused[] = {
      {"billion laughs", &laughs},      {"external entity", &external},  {"parameter entity", &parameter},
      {"deep unclosed nesting", &deep}, {"invalid utf-8", &invalidUtf8}, {"overlong utf-8", &overlong},
      {"utf-16 surrogate", &surrogate}};
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    const fs::path dir = Folder(name);
    WriteFile(dir / "Film.nfo", *text);
    // The text is tried directly and then through both file-based readers, since each has its own
    // error path.
    EXPECT_FALSE(ParseNfoInfo(*text));
    EXPECT_FALSE(ParseNfoInfoV2(dir.string(), "Film.mkv"));
    // All texts but the deep nesting carry tmdbid 1, so an empty id shows that nothing was kept
    // from a partly read document.
    EXPECT_EQ(GetNfoInfoFromFile(dir.string(), "Film.mkv").TmdbId, "");
  }

  // A doctype without entities is harmless and read; unknown references
  // stay literal text.
  auto plain = ParseNfoInfo("<!DOCTYPE movie><movie><title>a&nbsp;b</title><tmdbid>3</tmdbid></movie>");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->TmdbId, "3");
}

TEST_F(NfoTest, OnlyRegularFilesOfTheirOwnFolderUnderTheCapAreRead) {
  const fs::path dir = Folder("lib");
  // The file lies in a sibling folder; its title and id 42 are the marks to look for if any route
  // reaches it.
  const fs::path secret = Folder("private") / "secret.nfo";
  WriteFile(secret, "<movie><title>secret</title><tmdbid>42</tmdbid></movie>");
  const std::string movie = "<movie><tmdbid>8</tmdbid></movie>";
  // Folder listings are cached for 60 s: every entry is made first.
  const fs::path big = dir / "Big.nfo";
  WriteFile(big, movie);
  // The file grows to 52,428,800 bytes against a limit of 4,194,304. It still begins with a valid
  // movie, so a reader that merely cut it short might return id 8.
  fs::resize_file(big, 50u << 20);
  // One link is absolute and the next relative, so both ways of pointing out of the folder are
  // covered.
  fs::create_symlink(secret, dir / "Leak.nfo");
  fs::create_symlink("../private/secret.nfo", dir / "Rel.nfo");
  WriteFile(dir / "real.xml", movie);
  // This link shows that links are not refused as such; only where they end counts.
  fs::create_symlink("real.xml", dir / "Inside.nfo");
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "Fifo.nfo").c_str(), 0600), 0);
  fs::create_directory(dir / "Folder.nfo");

  // A 50 MB file: refused from its size, never read whole.
  auto read = ReadFileInside(dir.string(), "Big.nfo", kMaxNfoBytes);
  ASSERT_FALSE(read);
  // The message is checked because other refusals fail the read too; this one must come from the
  // size.
  EXPECT_NE(read.error().Text().find("larger than"), std::string::npos);
  EXPECT_EQ(GetNfoInfoFromFile(dir.string(), "Big.mkv").TmdbId, "");
  // A link out of the folder, directly or through "..".
  EXPECT_FALSE(ReadFileInside(dir.string(), "Leak.nfo", kMaxNfoBytes));
  EXPECT_EQ(GetNfoInfoFromFile(dir.string(), "Leak.mkv").Title, "");
  EXPECT_FALSE(ParseNfoInfoV2(dir.string(), "Rel.mkv"));
  // No link is involved here: the name itself climbs out and is stopped by the check on its text.
  EXPECT_FALSE(ReadFileInside(dir.string(), "../private/secret.nfo", kMaxNfoBytes));
  // A link that stays inside the folder is followed.
  EXPECT_EQ(GetNfoInfoFromFile(dir.string(), "Inside.mkv").TmdbId, "8");
  // A FIFO or a folder under the name neither blocks nor reads.
  EXPECT_FALSE(ReadFileInside(dir.string(), "Fifo.nfo", kMaxNfoBytes));
  EXPECT_FALSE(ReadFileInside(dir.string(), "Folder.nfo", kMaxNfoBytes));
  EXPECT_EQ(GetNfoInfoFromFile(dir.string(), "Fifo.mkv").ItemType, "");
  // A tvshow.nfo that links out of the show folder is ignored too.
  const fs::path show = Folder("show");
  fs::create_symlink(secret, show / "tvshow.nfo");
  // The file name still supplies season and episode, so only the id tells whether the linked show
  // file was read.
  EXPECT_EQ(GetNfoInfoFromFile(show.string(), "Show.S01E01.mkv").TmdbId, "");
}

TEST(ArtworkChoice, PicksByNameAndPrefix) {
  // The choice works on names alone, so these cases need no files.
  struct Case {
    const char* name;
    std::vector<std::string> images;
    const char* video;
    const char* poster;
    const char* backdrop;
  };
  // In "prefix before the dash" Film.png enters both lists and beats the earlier fanart.jpg,
  // because it holds "film". In "prefix wins over order" no name is a backdrop, so the chosen
  // poster fills both places. The non-ASCII row needs lower-casing beyond ASCII: "ÉTÉ-poster.jpg"
  // must match "été", while "été.png" is the only backdrop.
  const Case cases[] = {
      {"poster and fanart", {"poster.jpg", "fanart.jpg"}, "Film.mkv", "poster.jpg", "fanart.jpg"},
      {"prefix before the dash", {"fanart.jpg", "Film.png"}, "Film-2009.mkv", "Film.png", "Film.png"},
      {"unrelated image", {"folder.jpg"}, "Film.mkv", "", ""},
      {"prefix in any case", {"cover.png"}, "Cover.mkv", "cover.png", "cover.png"},
      {"prefix wins over order", {"a-poster.jpg", "Film-poster.jpg"}, "Film.mkv", "Film-poster.jpg", "Film-poster.jpg"},
      {"backdrop stands in for the poster", {"x-thumb.jpg"}, "Film.mkv", "x-thumb.jpg", "x-thumb.jpg"},
      {"non-ascii prefix", {"ÉTÉ-poster.jpg", "poster.jpg", "été.png"}, "Été.mkv", "ÉTÉ-poster.jpg", "été.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [poster, backdrop] = ChooseLocalArtwork(c.images, c.video);
    EXPECT_EQ(poster, c.poster);
    EXPECT_EQ(backdrop, c.backdrop);
  }
}

}  // namespace
}  // namespace zelk::nfo

namespace zelk::nfo {
namespace {

// Adds what copying needs beyond a folder of images: bound settings, an open library and a server
// with a metadata directory.
class LocalPosterTest : public ::testing::Test {
 protected:
  // The settings the code under test reads, held for this test alone.
  setting::BoundSettings settings_;
  void SetUp() override {
    auto library = storage::OpenLibrary({.file = tmp_ / "db/lib.db"});
    ASSERT_TRUE(library.has_value()) << library.error().Text();
    library_ = std::move(*library);
    // MetaDir is the root of the image store in these tests; Stored looks for the copies under its
    // "img" folder.
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas", .MetaDir = tmp_ / "meta"}));
  }
  // The library is closed while the temporary directory that holds its database still exists.
  void TearDown() override { library_.reset(); }
  // Nothing is put between "img" and the hashed path, so that path has to begin with a slash.
  std::string Stored(const std::string& hashPath) { return testsupport::ReadFile(tmp_ / ("meta/img" + hashPath)); }
  testsupport::TempDir tmp_;
  // Declared after tmp_, so it is destroyed before the directory even if TearDown has not released
  // it.
  std::unique_ptr<storage::BoundLibrary> library_;
};

TEST_F(LocalPosterTest, CopiesTheChosenImagesIntoTheStore) {
  const fs::path dir = tmp_.Path() / "lib";
  testsupport::WriteFile(dir / "Cover.mkv", "v");
  // Lower case against "Cover.mkv": the name matches by prefix in any case and, having no keyword,
  // serves as both poster and backdrop.
  testsupport::WriteFile(dir / "cover.png", "png-bytes");
  testsupport::WriteFile(dir / "notes.txt", "x");
  const auto [poster, backdrop] = GetAndCopyLocalPoster(dir.string(), "Cover.mkv");
  ASSERT_FALSE(poster.empty());
  ASSERT_FALSE(backdrop.empty());
  // Copied twice under two new hashed paths without extension.
  EXPECT_NE(poster, backdrop);
  EXPECT_EQ(fs::path(poster).extension(), "");
  EXPECT_EQ(Stored(poster), "png-bytes");
  EXPECT_EQ(Stored(backdrop), "png-bytes");
  // The mask keeps the permission bits of owner, group and others, so the copy must be readable
  // and writable by its owner and closed to everyone else.
  EXPECT_EQ(fs::status(tmp_ / ("meta/img" + poster)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LocalPosterTest, ImagesThatLeaveTheFolderAreNotCopied) {
  const fs::path dir = tmp_.Path() / "lib";
  // The target has no image extension, but the links to it do. They pass the choice by name and
  // must be stopped when they are read.
  testsupport::WriteFile(tmp_ / "private/shadow", "secret");
  testsupport::WriteFile(dir / "Film.mkv", "v");
  fs::create_symlink(tmp_ / "private/shadow", dir / "poster.jpg");
  fs::create_symlink("../private/shadow", dir / "fanart.jpg");
  const auto [poster, backdrop] = GetAndCopyLocalPoster(dir.string(), "Film.mkv");
  EXPECT_EQ(poster, "");
  EXPECT_EQ(backdrop, "");
  // The store folder is not even created, since a refused read ends the copy before any directory
  // is made.
  EXPECT_FALSE(fs::exists(tmp_ / "meta/img"));

  // No folder, no artwork.
  EXPECT_EQ(GetAndCopyLocalPoster((tmp_ / "missing").c_str(), "Film.mkv"), (std::pair<std::string, std::string>{}));
}

// The same swap the subtitle routes are tested with: the NFO beside a video
// becomes a link out of its folder between the look at its name and the
// open. What was opened is judged, so nothing of the target is read.
TEST_F(NfoTest, ANfoSwappedForALinkBeforeTheOpenIsNotRead) {
  const fs::path dir = Folder("swap");
  const fs::path secret = Folder("elsewhere") / "secret.nfo";
  WriteFile(secret, "<movie><title>secret</title><tmdbid>42</tmdbid></movie>");
  const fs::path nfo = dir / "Film.nfo";
  WriteFile(nfo, "<movie><title>Film</title><tmdbid>8</tmdbid></movie>");
  // The hook acts only on this NFO and only once: other paths, such as a tvshow.nfo, pass
  // untouched, and an NFO that is already a link is left alone.
  util::SetBeforeOpenHookForTest([&](const std::string& path) {
    if (path != nfo.string() || fs::is_symlink(nfo)) return;
    fs::remove(nfo);
    fs::create_symlink(secret, nfo);
  });
  const NFOInfo read = GetNfoInfoFromFile(dir.string(), "Film.mkv");
  // The hook refers to local variables of this test, so it must be cleared before they go out of
  // scope.
  util::SetBeforeOpenHookForTest({});
  // Neither 42 from the link's target nor 8 from the removed file may appear.
  EXPECT_EQ(read.TmdbId, "");
  EXPECT_EQ(read.Title, "");
  // Confirms that the swap took place, so the empty results above come from refusing the link.
  ASSERT_TRUE(fs::is_symlink(nfo));
}

}  // namespace
}  // namespace zelk::nfo
