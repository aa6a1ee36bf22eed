/*
 * These tests check what the item builders answer for catalogue rows: whole JSON records for seven
 * cases, then single rules for pictures, people, streams, numbering, user data and genres. A test
 * writes rows through the fixture's helpers, reads an item back as a joined row with WithMedia or
 * Plain, and hands that row to a builder. The row is a copy taken when it is read, while streams,
 * play records, credits, genre tags and parents are read from the catalogue during the build. So
 * seeding and updates must come before the row is read and the builder runs.
 */
#include "internal/jellyfin/svc/item_build.h"

#include <gtest/gtest.h>

#include "internal/jellyfin/svc/svc_fixture.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/item_media_list.h"

namespace zelk::svc {
namespace {

using storage::ItemItemMedia;

// The item is addressed by its file ("Id" mf1) and the media source by the item (m1), as the file
// header of the builders lays down. The lists without entries are [] here, where the series and
// folder records have null, and clients see that difference. The string is compared as it stands,
// so a new or moved key in the answer means editing this text.
constexpr const char*
    kGolden_movie = R"({"BackdropImageTags":["m1"],"CanDelete":false,"CanDownload":true,"ChannelId":null,"DateCreated":"2023-11-14T22:13:20.0000000Z","Etag":"2025-06-15 15:06:40.000000000 +0000 UTC","ExternalUrls":[],"GenreItems":[{"Id":"28","Name":"Action"}],"Genres":["Action"],"Id":"mf1","ImageBlurHashes":{"Primary":"WD9%r1.TK7tmo#WXKQyE.9x^tRs;XUtS%Nxvozt7-;t8Rka#WVNG","Backdrop":"dUD,K0of5StS?wWXT0x]9Zj]%2j[M|s:nhM{Nxayxuoz"},"ImageTags":{"Primary":"m1"},"IsFolder":false,"LocalTrailerCount":0,"LocationType":"FileSystem","LockData":false,"LockedFields":[],"MediaSources":[{"Container":"matroska","Id":"m1","MediaStreams":[{"AspectRatio":"16:9","AudioSpatialFormat":"","AverageFrameRate":24,"BitDepth":8,"BitRate":8000000,"Codec":"h264","CodecTag":"","DisplayTitle":"Main 1080P SDR","Height":1080,"Index":0,"IsAVC":false,"IsDefault":false,"IsExternal":false,"IsForced":false,"IsHearingImpaired":false,"IsInterlaced":false,"IsTextSubtitleStream":false,"Language":"","Level":40,"PixelFormat":"yuv420p","Profile":"High","RefFrames":4,"SupportsExternalStream":false,"TimeBase":"","Type":"Video","VideoRange":"SDR","VideoRangeType":"SDR","Width":1920}],"Path":"/vol1/Movies/film.mkv","Protocol":"File","RunTimeTicks":72000000000,"SupportsProbing":true,"Type":"Movie","DisplayTitle":"Film"}],"MediaType":"Video","CollectionType":"","Name":"Film","ParentId":"lib1","Path":"/vol1/Movies/film.mkv","People":[{"Id":"p1","ImageBlurHashes":{"Primary":{"m1":"dUD,K0of5StS?wWXT0x]9Zj]%2j[M|s:nhM{Nxayxuoz"}},"Name":"Ann","ServerId":"","PrimaryImageTag":"Person","Role":"Hero","Type":"Actor","ImageTags":{},"LocationType":"","BackdropImageTags":null,"UserData":{"IsFavorite":false,"Key":"","PlaybackPositionTicks":0,"PlayCount":0,"Played":false},"ChannelId":null}],"PremiereDate":"2020-05-01T00:00:00.0000000Z","ProviderIds":{"Imdb":"tt1","Tmdb":"42"},"RemoteTrailers":[],"RunTimeTicks":81600000000,"ServerId":"","SortName":"film","ForcedSortName":"film","SpecialFeatureCount":0,"Studios":[],"Taglines":[],"Tags":[],"Type":"Movie","UserData":{"IsFavorite":false,"Key":"mf1","PlaybackPositionTicks":18000000000,"PlayCount":1,"Played":false,"LastPlayedDate":"2023-11-14T22:13:20.0000000Z","PlayedPercentage":25},"VideoType":"VideoFile","Overview":"Story","CommunityRating":7.5})";
// With no streams and no runtime, "MediaSources" and "RunTimeTicks" are left out instead of being
// empty or 0. The missing poster empties "ImageTags" and "BackdropImageTags", but the blur hashes
// stay.
constexpr const char* kGolden_video =
    R"({"BackdropImageTags":[],"CanDelete":false,"CanDownload":true,"ChannelId":null,"DateCreated":"2023-11-14T22:13:20.0000000Z","Etag":"2025-06-15 15:06:40.000000000 +0000 UTC","ExternalUrls":[],"GenreItems":[],"Genres":[],"Id":"vf1","ImageBlurHashes":{"Primary":"WD9%r1.TK7tmo#WXKQyE.9x^tRs;XUtS%Nxvozt7-;t8Rka#WVNG","Backdrop":"dUD,K0of5StS?wWXT0x]9Zj]%2j[M|s:nhM{Nxayxuoz"},"ImageTags":{},"IsFolder":false,"LocalTrailerCount":0,"LocationType":"FileSystem","LockData":false,"LockedFields":[],"MediaType":"Video","CollectionType":"","Name":"Clip","ParentId":"lib1","Path":"/vol1/Other/clip.mp4","People":[],"ProviderIds":{},"RemoteTrailers":[],"ServerId":"","SortName":"Clip","ForcedSortName":"Clip","SpecialFeatureCount":0,"Studios":[],"Taglines":[],"Tags":[],"Type":"Video","UserData":{"IsFavorite":false,"Key":"vf1","PlaybackPositionTicks":0,"PlayCount":0,"Played":false},"VideoType":"VideoFile"})";
// Unlike a movie, a series names its backdrop in "ImageTags" as well as in the list, and carries
// "ProductionYear", here 2019 from the release date 2019-01-02. Its user data has an empty key.
constexpr const char* kGolden_series =
    R"({"BackdropImageTags":["tv1"],"CanDelete":false,"CanDownload":false,"ChannelId":null,"DateCreated":"2023-11-14T22:13:20.0000000Z","Etag":"2025-06-15 15:06:40.000000000 +0000 UTC","ExternalUrls":null,"GenreItems":null,"Genres":[],"Id":"tv1","ImageBlurHashes":null,"ImageTags":{"Primary":"tv1","Backdrop":"tv1"},"IsFolder":true,"LocalTrailerCount":0,"LocationType":"","LockData":false,"LockedFields":null,"MediaType":"","CollectionType":"","Name":"Show","ParentId":"lib1","People":[],"PremiereDate":"2019-01-02T00:00:00.0000000Z","ProductionYear":2019,"ProviderIds":{},"RemoteTrailers":null,"ServerId":"","SortName":"Show","SpecialFeatureCount":0,"Studios":null,"Taglines":null,"Tags":null,"Type":"Series","UserData":{"IsFavorite":false,"Key":"","PlaybackPositionTicks":0,"PlayCount":0,"Played":false}})";
// "ParentId" is empty because the test passes no parent: a folder takes it from the argument, not
// from its own row.
constexpr const char* kGolden_folder =
    R"({"BackdropImageTags":[],"CanDelete":false,"CanDownload":false,"ChannelId":null,"DateCreated":"2023-11-14T22:13:20.0000000Z","Etag":"2025-06-15 15:06:40.000000000 +0000 UTC","ExternalUrls":null,"GenreItems":null,"Genres":[],"Id":"d1","ImageBlurHashes":null,"ImageTags":{},"IsFolder":true,"LocalTrailerCount":0,"LocationType":"","LockData":false,"LockedFields":null,"MediaType":"","CollectionType":"","Name":"Dir","ParentId":"","People":[],"ProviderIds":{},"RemoteTrailers":null,"ServerId":"","SortName":"Dir","SpecialFeatureCount":0,"Studios":null,"Taglines":null,"Tags":null,"Type":"CollectionFolder","UserData":{"IsFavorite":false,"Key":"","PlaybackPositionTicks":0,"PlayCount":0,"Played":false}})";
// Season number 0 is answered as 999 and the empty title as 未知季. The parent here is tv1 although
// the test passes none, so it comes from the row. The counts of 1 stand for the single episode
// that SeedShow adds; seeding another one into s1 changes them.
constexpr const char* kGolden_season =
    R"({"BackdropImageTags":["s1"],"CanDelete":false,"CanDownload":false,"ChannelId":null,"DateCreated":"2023-11-14T22:13:20.0000000Z","Etag":"2025-06-15 15:06:40.000000000 +0000 UTC","ExternalUrls":null,"GenreItems":[],"Genres":[],"Id":"s1","ImageBlurHashes":{"Primary":"WD9%r1.TK7tmo#WXKQyE.9x^tRs;XUtS%Nxvozt7-;t8Rka#WVNG","Backdrop":"dUD,K0of5StS?wWXT0x]9Zj]%2j[M|s:nhM{Nxayxuoz"},"ImageTags":{"Primary":"s1","Backdrop":"s1"},"IsFolder":true,"LocalTrailerCount":0,"LocationType":"Virtual","LockData":false,"LockedFields":null,"MediaType":"","CollectionType":"","Name":"未知季","ParentId":"tv1","People":[],"ProviderIds":{},"RemoteTrailers":null,"ServerId":"srv0","SortName":"未知季","SpecialFeatureCount":0,"Studios":null,"Taglines":null,"Tags":null,"Type":"Season","UserData":{"IsFavorite":false,"Key":"s1","PlaybackPositionTicks":0,"PlayCount":0,"Played":false,"UnplayedItemCount":1},"SeriesId":"tv1","SeriesName":"未知季","RecursiveItemCount":1,"ChildCount":1,"IndexNumber":999,"SeriesPrimaryImageTag":"s1","ParentBackdropItemId":"s1","ParentBackdropImageTags":["s1"],"ParentLogoItemId":"s1","ParentLogoImageTag":"s1"})";
// Episode 0 becomes 1 and its season 0 becomes 999. The renamed title also reaches the source's
// "DisplayTitle", and "SortName" is the adjusted number. The stream has no duration, so neither
// the item nor the source has "RunTimeTicks".
constexpr const char* kGolden_episode =
    R"({"BackdropImageTags":["e1"],"CanDelete":false,"CanDownload":false,"ChannelId":null,"DateCreated":"2023-11-14T22:13:20.0000000Z","Etag":"e1","ExternalUrls":null,"GenreItems":[],"Genres":[],"Id":"ef1","ImageBlurHashes":{"Primary":"WD9%r1.TK7tmo#WXKQyE.9x^tRs;XUtS%Nxvozt7-;t8Rka#WVNG","Backdrop":"dUD,K0of5StS?wWXT0x]9Zj]%2j[M|s:nhM{Nxayxuoz"},"ImageTags":{"Primary":"e1","Backdrop":"e1"},"IsFolder":false,"LocalTrailerCount":0,"LocationType":"FileSystem","LockData":false,"LockedFields":null,"MediaSources":[{"Container":"matroska","Id":"e1","MediaStreams":[{"AspectRatio":"16:9","AudioSpatialFormat":"","AverageFrameRate":24,"BitDepth":8,"BitRate":8000000,"Codec":"h264","CodecTag":"","DisplayTitle":"Main 1080P SDR","Height":1080,"Index":0,"IsAVC":false,"IsDefault":false,"IsExternal":false,"IsForced":false,"IsHearingImpaired":false,"IsInterlaced":false,"IsTextSubtitleStream":false,"Language":"","Level":40,"PixelFormat":"yuv420p","Profile":"High","RefFrames":4,"SupportsExternalStream":false,"TimeBase":"","Type":"Video","VideoRange":"SDR","VideoRangeType":"SDR","Width":1920}],"Path":"/vol1/TV/Show/e1.mkv","Protocol":"File","SupportsProbing":true,"Type":"Default","VideoType":"VideoFile","DisplayTitle":"未知集.Pilot"}],"MediaType":"Video","CollectionType":"","Name":"未知集.Pilot","ParentId":"s1","Path":"/vol1/TV/Show/e1.mkv","People":[],"PremiereDate":"2019-01-03T00:00:00.0000000Z","ProviderIds":{},"RemoteTrailers":null,"ServerId":"srv0","SortName":"1","SpecialFeatureCount":0,"Studios":null,"Taglines":null,"Tags":null,"Type":"Episode","UserData":{"IsFavorite":false,"Key":"ef1","PlaybackPositionTicks":0,"PlayCount":0,"Played":false},"VideoType":"VideoFile","SeasonId":"s1","SeriesId":"tv1","SeriesName":"Show","IndexNumber":1,"ParentIndexNumber":999,"SeriesPrimaryImageTag":"e1","ParentBackdropItemId":"e1","ParentBackdropImageTags":["e1"],"ParentLogoItemId":"e1","ParentLogoImageTag":"e1"})";
// A library hangs directly below the server: "ParentId" and "Path" are both the server id, srv0.
constexpr const char* kGolden_library =
    R"({"BackdropImageTags":[],"CanDelete":false,"CanDownload":false,"ChannelId":null,"DateCreated":"2023-11-14T22:13:20.0000000Z","DisplayPreferencesId":"3ce5b65d-e116-d731-65d1-efc4a30ec35c","EnableMediaSourceDisplay":true,"Etag":"lib1","ExternalUrls":[],"GenreItems":[],"Genres":[],"Id":"lib1","ImageBlurHashes":{},"ImageTags":{},"IsFolder":true,"LocalTrailerCount":0,"LocationType":"FileSystem","LockData":false,"LockedFields":[],"MediaType":"Unknown","CollectionType":"","Name":"Films","ParentId":"srv0","Path":"srv0","People":[],"PlayAccess":"Full","ProviderIds":{},"RemoteTrailers":[],"ServerId":"srv0","SortName":"Films","SpecialFeatureCount":0,"Studios":[],"Taglines":[],"Tags":[],"Type":"CollectionFolder","UserData":{"IsFavorite":false,"Key":"3011a613-2beb-f2f2-4575-3245b3283f59","PlaybackPositionTicks":0,"PlayCount":0,"Played":false},"ChildCount":1})";

// Holds the seeds shared by several tests and the helpers that turn a stored item into a builder's
// input. Tests reuse guids such as m1, s1 and e1 for different rows, so they rely on the base
// fixture giving each test a catalogue of its own.
class ItemBuildTest : public testing::SvcTest {
 protected:
  // A movie with a file, streams, a play record, a credit and genre tags.
  void SeedMovie() {
    auto m = Row("m1", "Movie", "Film");
    m.SortTitle = "film";
    // The golden record has only "Story": the credit characters at the end must be gone from the
    // answer.
    m.Overview = "Story©豆瓣";
    // Deliberately unlike the stream's 7200 s, which tells the two run times apart in the golden
    // record: the item has 136 × 60 × 10,000,000 = 81,600,000,000 ticks, its source 7200 ×
    // 10,000,000 = 72,000,000,000.
    m.Runtime = 136;  // minutes
    m.ReleaseDate = "2020-05-01";
    m.VoteAverage = 7.5;
    m.ImdbId = "tt1";
    m.TmdbId = 42;
    // No backdrop is set, so the m1 in "BackdropImageTags" comes from the poster.
    m.Posters = "/aa/01/m1.jpg";
    AddItem(m, "lib1");
    AddMedia("mf1", "m1", "/vol1/Movies/film.mkv");
    Video("vs1", "mf1", 7200);
    // The percentage is taken against the file's run time, not the catalogue's: 1800 of 7200 s
    // gives the 25 in the golden record, while 136 minutes would give about 22.
    Play("u1", "m1", 1800, 0);
    Credit("m1", "p1", "Ann", 1);
    // Only 28 is found in the genre table. 999 has no entry and x1 is no number, and both must
    // drop out without disturbing the rest.
    Genres("m1", {"28", "999", "x1"});
  }
  // A series, its season 0 without a title and its episode 0 with a file.
  void SeedShow() {
    auto tv = Row("tv1", "TV", "Show");
    tv.ReleaseDate = "2019-01-02";
    tv.Posters = "/aa/01/tv1.jpg";
    AddItem(tv, "lib1");
    // The empty title and the number 0 below are what trigger the replacement name and number in
    // the season record.
    auto s = Row("s1", "Season", "");
    s.ParentGuid = "tv1";
    s.SeasonNumber = 0;
    s.Posters = "/aa/01/s1.jpg";
    AddItem(s, "lib1");
    auto e = Row("e1", "Episode", "Pilot");
    e.ParentGuid = "s1";
    e.SeasonNumber = 0;
    e.EpisodeNumber = 0;
    e.AirDate = "2019-01-03";
    e.Path = "/vol1/TV/Show/e1.mkv";
    e.Posters = "/aa/01/e1.jpg";
    AddItem(e, "lib1");
    AddMedia("ef1", "e1", "/vol1/TV/Show/e1.mkv");
    // A duration of 0 stands for a probe that gave none, so the source must leave its run time
    // out.
    Video("evs1", "ef1", 0);
  }
  // Builds for user u1, the one SeedMovie writes the play record for. A missing item becomes the
  // text "none", so a comparison fails with a readable message and no empty optional is
  // dereferenced.
  std::string Build(ItemItemMedia row, const std::string& parent = "") {
    auto it = buildItem(std::move(row), "u1", parent);
    return it ? it->ToJson().dump() : "none";
  }
  // Reads the item joined with one particular file, which matters when an item has several. The
  // guid check catches a seed that tied the file to another item; it does not stop the test, and
  // the row is returned either way.
  ItemItemMedia WithMedia(const std::string& item, const std::string& media) {
    auto row = storage::itemDao::GetItemItemMediaByMediaGuid(media);
    EXPECT_EQ(row.Guid, item);
    return row;
  }
  // Fills only the item part of the joined row through a reference to its base; the media part
  // keeps its defaults. This suits series, seasons and folders. A movie read this way has no file
  // guid and so builds with an empty "Id". An unknown guid gives an empty row.
  ItemItemMedia Plain(const std::string& guid) {
    ItemItemMedia row;
    static_cast<storage::Item&>(row) = storage::GetItem(guid).value_or(storage::Item{});
    return row;
  }
};

// Every item type against its whole answer: key order, and which keys are
// lists, null or left out.
TEST_F(ItemBuildTest, EachItemTypeAnswersItsGoldenRecord) {
  // All seeding must be finished before the table below, because its initialisers already run the
  // builders.
  SeedMovie();
  SeedShow();
  AddItem(Row("v1", "Video", "Clip"), "lib1");
  AddMedia("vf1", "v1", "/vol1/Other/clip.mp4");
  AddItem(Row("d1", "Directory", "Dir"), "lib1");
  AddItem(Row("lib1", "MediaDB", "Films"));
  const struct {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"movie", Build(WithMedia("m1", "mf1"), "lib1"), kGolden_movie},
      {"video without streams", Build(WithMedia("v1", "vf1"), "lib1"), kGolden_video},
      {"series without genres", Build(Plain("tv1"), "lib1"), kGolden_series},
      {"folder", Build(Plain("d1")), kGolden_folder},
      {"untitled season 0", Build(Plain("s1")), kGolden_season},
      {"episode 0 of season 0", Build(WithMedia("e1", "ef1")), kGolden_episode},
      {"library", buildMdbItem(*storage::GetItem("lib1")).ToJson().dump(), kGolden_library},
  };
  // Non-fatal checks with the case name, so one run shows every record that changed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// Only pictures the picture route can serve are named, read from the rows:
// a primary picture is the row's poster, a backdrop its backdrop or else its
// poster.
TEST_F(ItemBuildTest, PictureTagsNameOnlyPicturesTheRowsHave) {
  // The show supplies three items that have both tags in "ImageTags"; the film at the end covers
  // the type that does not.
  SeedShow();
  struct Case {
    const char* name;
    const char* posters;
    const char* backdrops;
    // Whether the item must name a primary picture and a backdrop, given the two columns before
    // them.
    bool primary, backdrop;
  } cases[] = {
      {"both", "/p.jpg", "/b.jpg", true, true},
      {"a poster serves as backdrop too", "/p.jpg", "", true, true},
      {"a backdrop alone", "", "/b.jpg", false, true},
      {"none", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives all three rows the same pictures. This has to precede the table below, since Plain and
    // WithMedia copy the columns when they are called.
    Exec("UPDATE item SET posters = ?, backdrops = ? WHERE guid IN ('s1', 'e1', 'tv1')",
         {db::Value(c.posters), db::Value(c.backdrops)});
    const struct {
      const char* kind;
      std::optional<itemsResp::Item> item;
      std::string guid;
      // Set for seasons and episodes, which also fill the series and parent picture fields; a
      // series has nothing to check there.
      bool parentTags;
    } built[] = {
        {"series", buildItem(Plain("tv1"), "u1", ""), "tv1", false},
        {"season", buildItem(Plain("s1"), "u1", ""), "s1", true},
        {"episode", buildItem(WithMedia("e1", "ef1"), "u1", ""), "e1", true},
    };
    for (const auto& b : built) {
      SCOPED_TRACE(b.kind);
      ASSERT_TRUE(b.item.has_value());
      // A tag is the guid of the item that owns the picture, or empty when there is no picture to
      // serve.
      const std::string primary = c.primary ? b.guid : "";
      const std::string backdrop = c.backdrop ? b.guid : "";
      const std::vector<std::string> backdrops =
          c.backdrop ? std::vector<std::string>{b.guid} : std::vector<std::string>{};
      EXPECT_EQ(b.item->ImageTags.Primary, primary);
      EXPECT_EQ(b.item->ImageTags.Backdrop, backdrop);
      EXPECT_EQ(b.item->BackdropImageTags, backdrops);
      if (!b.parentTags) continue;
      // Although named after the series and the parent, these fields carry the season's or
      // episode's own guid, so they follow the same row's pictures.
      EXPECT_EQ(b.item->SeriesPrimaryImageTag, primary);
      EXPECT_EQ(b.item->ParentBackdropItemId, backdrop);
      EXPECT_EQ(b.item->ParentBackdropImageTags, backdrops);
    }
  }
  // Films and videos name a backdrop in the list only.
  Exec("UPDATE item SET posters = '/p.jpg', backdrops = '/b.jpg' WHERE guid = 'e1'");
  // A film with a backdrop but no poster: the backdrop must not be offered as its primary picture.
  auto film = Row("m9", "Movie", "Film");
  film.Backdrops = "/b.jpg";
  AddItem(film, "lib1");
  AddMedia("mf9", "m9", "/vol1/Movies/f9.mkv");
  auto built = buildItem(WithMedia("m9", "mf9"), "u1", "");
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->ImageTags.Primary, "");
  EXPECT_EQ(built->ImageTags.Backdrop, "");
  EXPECT_EQ(built->BackdropImageTags, std::vector<std::string>{"m9"});
}

// A page is built from one read per kind: every item must still get its own
// streams, record, people and genres, in the order it gets them alone.
TEST_F(ItemBuildTest, PageBuiltAtOnceMatchesItemsBuiltAlone) {
  // The page mixes types, shares a season between two episodes, and holds rows that must vanish,
  // so a result attached to the wrong row shows up as a difference.
  SeedMovie();
  SeedShow();
  auto m2 = Row("m2", "Movie", "Second");
  AddItem(m2, "lib1");
  AddMedia("mf2", "m2", "/vol1/Movies/second.mkv");
  Video("vs2", "mf2", 3600);
  Subtitle("sub2", "mf2", true, 0);  // same update time as the video: written order decides
  Credit("m2", "p2", "Bob", 2);
  Credit("m2", "p3", "Cy", 1);
  Credit("m2", "p4", "Di", 2);  // ties Bob: written order decides
  Genres("m2", {"18", "28"});
  // The last argument marks the film as played, which is checked below through UserData.Played.
  Play("u1", "m2", 60, 1);
  auto e2 = Row("e2", "Episode", "Second");
  e2.ParentGuid = "s1";
  e2.EpisodeNumber = 2;
  AddItem(e2, "lib1");
  AddMedia("ef2", "e2", "/vol1/TV/Show/e2.mkv");
  // The parent guid matches no row, so this episode has no season and must be left out of both
  // lists.
  auto orphan = Row("e3", "Episode", "Orphan");
  orphan.ParentGuid = "gone";
  AddItem(orphan, "lib1");
  AddMedia("ef3", "e3", "/vol1/TV/Show/e3.mkv");
  AddItem(Row("v1", "Video", "Clip"), "lib1");
  AddMedia("vf1", "v1", "/vol1/Other/clip.mp4");
  Credit("v1", "p5", "Ed", 0);
  // Person is a type without a mapping; it tests that a skipped row does not shift the data of
  // those after it.
  AddItem(Row("p9", "Person", "Nobody"), "lib1");

  // Kinds are interleaved so that results gathered per kind must be put back in row order. m1
  // stands first and last: a repeated row must yield a full item each time, not just once.
  const std::vector<ItemItemMedia> rows = {WithMedia("m1", "mf1"),
                                           Plain("tv1"),
                                           WithMedia("e1", "ef1"),
                                           WithMedia("m2", "mf2"),
                                           Plain("s1"),
                                           WithMedia("e2", "ef2"),
                                           WithMedia("e3", "ef3"),
                                           WithMedia("v1", "vf1"),
                                           Plain("p9"),
                                           WithMedia("m1", "mf1")};
  std::vector<std::string> alone;
  // Each row is copied into the builder, which may change the numbering in its copy, so the same
  // rows can be used again for the page below.
  for (const auto& row : rows) {
    auto it = buildItem(row, "u1", "lib1");
    if (it) alone.push_back(it->ToJson().dump());
  }
  std::vector<std::string> together;
  for (const auto& it : buildItems(rows, "u1", "lib1")) together.push_back(it.ToJson().dump());
  EXPECT_EQ(together, alone);
  // Ten rows less the two without an item; m1 counts twice. The fixed number also keeps two
  // equally empty lists from passing.
  ASSERT_EQ(together.size(), 8u);  // the orphan episode and the person are left out
  // rows[3] is m2, now on a page of its own.
  auto second = buildItems({rows[3]}, "u1", "lib1");
  ASSERT_EQ(second.size(), 1u);
  std::vector<std::string> people;
  for (const auto& p : second[0].People) people.push_back(p.Name);
  // Cy has credit order 1, Bob and Di share 2, so the written order puts Bob before Di.
  EXPECT_EQ(people, (std::vector<std::string>{"Cy", "Bob", "Di"}));
  // The video and the external subtitle; m1's stream must not appear here.
  EXPECT_EQ(second[0].MediaSources.at(0).MediaStreams.size(), 2u);
  EXPECT_TRUE(second[0].UserData.Played);

  // Rows 2, 5 and 6 are e1, e2 and the orphan. The ids are those of the files, and the orphan is
  // dropped here too.
  std::vector<std::string> episodes;
  for (const auto& it : buildEpisodeItems({rows[2], rows[5], rows[6]}, "u1")) episodes.push_back(it.Id);
  EXPECT_EQ(episodes, (std::vector<std::string>{"ef1", "ef2"}));
}

// An item answers at most 100 people, whatever its neighbours on the page have.
TEST_F(ItemBuildTest, PeoplePerItemAreCappedOnAPage) {
  AddItem(Row("m1", "Movie", "Many"));
  AddMedia("mf1", "m1", "/vol1/Movies/many.mkv");
  AddItem(Row("m2", "Movie", "Few"));
  AddMedia("mf2", "m2", "/vol1/Movies/few.mkv");
  std::vector<storage::Person> persons;
  std::vector<storage::ItemPerson> credits;
  // Written in reverse of the credit order: N102 has order 0 and N0 has order 102. The first 100
  // are orders 0 to 99, and order 99 belongs to i = 102 - 99 = 3, so N3 is last and N2, N1 and N0
  // fall off.
  for (int i = 0; i < 103; ++i) {
    const std::string p = "p" + std::to_string(i);
    persons.push_back({.Guid = p, .Lan = "en", .Name = "N" + std::to_string(i)});
    credits.push_back({.ItemGuid = "m1", .PersonGuid = p, .Job = "Actor", .Order = 102 - i});
  }
  Put(storage::PersonMapping(), persons);
  Put(storage::ItemPersonMapping(), credits);
  // The 101st credit expected on this page. A limit applied to the page's people as a whole,
  // instead of per item, would lose Solo or shorten the other list.
  Credit("m2", "q1", "Solo", 0);
  auto page = buildItems({WithMedia("m1", "mf1"), WithMedia("m2", "mf2")}, "u1", "");
  ASSERT_EQ(page.size(), 2u);
  ASSERT_EQ(page[0].People.size(), 100u);
  EXPECT_EQ(page[0].People.front().Name, "N102");  // credit order, not written order
  EXPECT_EQ(page[0].People.back().Name, "N3");
  ASSERT_EQ(page[1].People.size(), 1u);
  EXPECT_EQ(page[1].People[0].Name, "Solo");
}

// One file with streams of every kind, written out of order, checks the numbering that the
// subtitle route also depends on: a changed order would make it find another subtitle.
TEST_F(ItemBuildTest, MediaSourceStreamsIndexesFrameRatesAndRunTime) {
  AddItem(Row("m1", "Movie", "Film"));
  AddMedia("mf1", "m1", "/vol1/Movies/film.mkv");
  Video("v-new", "mf1", 0, "23.976 fps");  // newest: read first
  // Its duration and container differ from those of v-new, so the checks show which video stream
  // supplied them. Had v-new won, the run time would be 0.
  Stream({.Guid = "v-old",
          .MediaGuid = "mf1",
          .CodecName = "hevc",
          .CodecType = "video",
          .AvgFrameRate = "25 fps",
          .Duration = 3600,
          .UpdateTime = 1,
          .ContainerFormat = "mp4"});
  // The embedded subtitle precedes the external ones by kind. Between the two external ones the
  // update time decides, 800 before 700.
  Subtitle("sub-int", "mf1", false, 900);
  Subtitle("sub-ext-a", "mf1", true, 800);
  Subtitle("sub-ext-b", "mf1", true, 700);
  // Audio in the file's order, whatever order the rows were written in.
  Stream({.Guid = "a1", .MediaGuid = "mf1", .CodecName = "aac", .CodecType = "audio", .Index = 2, .UpdateTime = 600});
  // Index 1 puts this stream ahead of a1 with index 2, although a1 was written first and is newer:
  // for audio the place in the file counts, not the update time.
  Stream({.Guid = "a0", .MediaGuid = "mf1", .CodecName = "ac3", .CodecType = "audio", .Index = 1, .UpdateTime = 550});
  // A kind that is neither video, audio nor subtitle stays in the list with an empty type. It goes
  // last, so it cannot shift the numbers of the playable streams.
  Stream({.Guid = "d1", .MediaGuid = "mf1", .CodecName = "bin", .CodecType = "data", .UpdateTime = 500});
  // The Video call above passes no update time, so it is set here, above the 900 of the newest
  // other stream. It must happen before the source is built.
  Exec("UPDATE media_stream SET update_time = 1000 WHERE guid = 'v-new'");

  auto [src, ticks] = buildMediaSource(WithMedia("m1", "mf1"));
  ASSERT_TRUE(src.has_value());
  // The older video stream comes last and wins the run time and container.
  EXPECT_EQ(ticks, 3600 * kTicksPerSecond);
  EXPECT_EQ(src->RunTimeTicks, ticks);
  EXPECT_EQ(src->Container, "mp4");
  const struct {
    const char* guid;
    const char* type;
    std::int64_t index;
    // The whole frame rate, or 0 when there is none to give: "25 fps" becomes 25, "23.976 fps"
    // becomes 0.
    std::int64_t fps;
  } want[] = {
      // Numbered in the file's order: video, audio, embedded then external
      // subtitles (newest first), anything else last.
      {"v-new", "Video", 0, 0},        {"v-old", "Video", 1, 25},
      {"a0", "Audio", 2, 0},           {"a1", "Audio", 3, 0},
      {"sub-int", "Subtitle", 4, 0},   {"sub-ext-a", "Subtitle", 5, 0},
      {"sub-ext-b", "Subtitle", 6, 0}, {"d1", "", 7, 0},
  };
  // Fatal, because the loop and the lines after it index into the list.
  ASSERT_EQ(src->MediaStreams.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& m = src->MediaStreams[i];
    EXPECT_EQ(m.Type, want[i].type) << want[i].guid;
    // The answer does not show the stream's guid, so the codec of the stored row identifies it:
    // hevc against the other video, ac3 against aac.
    EXPECT_EQ(m.Codec, storage::GetMediaStreamByGuid(want[i].guid)->CodecName) << want[i].guid;
    EXPECT_EQ(m.Index, want[i].index) << want[i].guid;
    EXPECT_EQ(m.AverageFrameRate, want[i].fps) << want[i].guid;
  }
  // The codecs need not tell the two subtitle files apart; the path proves that the older one is
  // last.
  EXPECT_EQ(src->MediaStreams[6].Path, "/vol1/Movies/sub-ext-b.srt");
  // A frame rate that is no whole number leaves the key out; blanks stay in the title.
  const auto first = src->MediaStreams[0].ToJson();
  EXPECT_FALSE(first.contains("AverageFrameRate"));
  // v-old was stored without the details that make up a title such as "Main 1080P SDR", so only
  // the two separating blanks are left.
  EXPECT_EQ(src->MediaStreams[1].DisplayTitle, "  ");

  // A file without streams has no source.
  AddMedia("mf2", "m1", "/vol1/Movies/other.mkv");
  // Streams belong to the file, not the item: mf2 gets no source even though m1's other file has
  // eight streams.
  EXPECT_FALSE(buildMediaSource(WithMedia("m1", "mf2")).first.has_value());
}

// Checks how numbers below 1 are mapped, first for episodes with their season, then for seasons
// built alone.
TEST_F(ItemBuildTest, EpisodeAndSeasonNumbering) {
  AddItem(Row("tv1", "TV", "Show"));
  // Season 0 is answered as 999 and -1 as 1000, which places them after the regular seasons.
  // Episode 0 becomes 1, in the number and the sort name alike. Episode -1 has no index at all,
  // yet its sort name keeps "-1".
  const struct {
    std::int64_t season;
    std::int64_t episode;
    const char* title;
    std::int64_t index;  // 0: left out
    std::int64_t parentIndex;
    const char* sortName;
    const char* name;
  } cases[] = {
      {0, 0, "Pilot", 1, 999, "1", "未知集.Pilot"},
      {-1, 3, "Extra", 3, 1000, "3", "Extra"},
      {2, -1, "Odd", 0, 2, "-1", "Odd"},
      {1, 5, "Five", 5, 1, "5", "Five"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets its own season, episode and file guids (s0, e0, f0, then s1, e1, f1), so the
    // rows of one case never meet those of another.
    const std::string season = "s" + std::to_string(n), ep = "e" + std::to_string(n), media = "f" + std::to_string(n);
    ++n;
    auto s = Row(season, "Season", "");
    s.ParentGuid = "tv1";
    s.SeasonNumber = c.season;
    AddItem(s);
    auto e = Row(ep, "Episode", c.title);
    e.ParentGuid = season;
    e.SeasonNumber = c.season;
    e.EpisodeNumber = c.episode;
    AddItem(e);
    AddMedia(media, ep, "/vol1/TV/" + media + ".mkv");
    auto item = buildItem(WithMedia(ep, media), "u1", "");
    ASSERT_TRUE(item.has_value()) << c.title;
    EXPECT_EQ(item->IndexNumber, c.index) << c.title;
    // An index of 0 means the key is absent from the JSON, not that it is sent as 0.
    EXPECT_EQ(item->ToJson().contains("IndexNumber"), c.index != 0) << c.title;
    EXPECT_EQ(item->ParentIndexNumber, c.parentIndex) << c.title;
    EXPECT_EQ(item->SortName, c.sortName) << c.title;
    EXPECT_EQ(item->Name, c.name) << c.title;
  }

  // Seasons below 1 go last; only an untitled one is called unknown.
  const struct {
    std::int64_t number;
    const char* title;
    std::int64_t index;
    const char* name;
  } seasons[] = {{-1, "", 1000, "未知季"}, {-1, "Extras", 1000, "Extras"}, {2, "", 2, ""}};
  // The row is filled by hand and not stored: the number and name come from the row alone. Season
  // 2 keeps its empty title, which shows that the replacement name needs a number below 1 as well.
  // The sort name follows the name in all three cases.
  for (const auto& c : seasons) {
    ItemItemMedia row;
    row.Guid = "sx";
    row.Type = itemtype::Season;
    row.ParentGuid = "tv1";
    row.SeasonNumber = c.number;
    row.Title = c.title;
    row.SortTitle = c.title;
    auto item = buildSeasonItem(row, "");
    EXPECT_EQ(item.IndexNumber, c.index) << c.number << c.title;
    EXPECT_EQ(item.Name, c.name) << c.number << c.title;
    EXPECT_EQ(item.SortName, c.name) << c.number << c.title;
  }
}

// The chain can break in two places: the first episode has no season, the second has a season
// whose series is missing. Either way the item is left out, not answered half filled.
TEST_F(ItemBuildTest, EpisodeWithoutItsSeasonOrSeriesIsLeftOut) {
  auto orphan = Row("e1", "Episode", "Lost");
  orphan.ParentGuid = "gone";
  AddItem(orphan);
  AddMedia("f1", "e1", "/vol1/TV/f1.mkv");
  EXPECT_FALSE(buildItem(WithMedia("e1", "f1"), "u1", "").has_value());

  auto season = Row("s1", "Season", "S1");
  season.ParentGuid = "no-series";
  AddItem(season);
  auto e2 = Row("e2", "Episode", "Two");
  e2.ParentGuid = "s1";
  AddItem(e2);
  AddMedia("f2", "e2", "/vol1/TV/f2.mkv");
  EXPECT_FALSE(buildItem(WithMedia("e2", "f2"), "u1", "").has_value());
}

TEST_F(ItemBuildTest, UserDataFollowsThePlayRecord) {
  AddItem(Row("m1", "Movie", "Film"));
  AddMedia("mf1", "m1", "/vol1/Movies/film.mkv");
  // The position is stored in seconds and answered in ticks: 600 × 10,000,000 = 6,000,000,000.
  // With no known run time there is no end to compare it with, and it is still offered.
  Play("u2", "m1", 600, 1);
  // No source (no streams): no percentage, the rest from the record.
  auto watched = buildItem(WithMedia("m1", "mf1"), "u2", "");
  ASSERT_TRUE(watched.has_value());
  // Comparing the whole text also proves which keys are absent: "PlayedPercentage" here, and
  // "LastPlayedDate" for the user without a record below.
  EXPECT_EQ(watched->UserData.ToJson().dump(),
            R"({"IsFavorite":false,"Key":"mf1","PlaybackPositionTicks":6000000000,"PlayCount":1,"Played":true,)"
            R"("LastPlayedDate":"2023-11-14T22:13:20.0000000Z"})");
  // Another user has no record; an item read without its file keys by its guid.
  auto other = buildItem(Plain("m1"), "u3", "");
  ASSERT_TRUE(other.has_value());
  // A playable item's id is its file's guid, and Plain supplies no file; only the user data falls
  // back to the item guid.
  EXPECT_EQ(other->Id, "");
  EXPECT_EQ(other->UserData.ToJson().dump(),
            R"({"IsFavorite":false,"Key":"m1","PlaybackPositionTicks":0,"PlayCount":0,"Played":false})");
}

// The position is offered while it lies before the end of the file its
// record names; each of the item's files shows it, at most 100 percent of a
// shorter one.
TEST_F(ItemBuildTest, APositionPastTheEndOfItsFileIsNotOffered) {
  AddItem(Row("m1", "Movie", "Film"));
  AddMedia("long", "m1", "/vol1/Movies/long.mkv");
  AddMedia("short", "m1", "/vol1/Movies/short.mkv");
  // Run times of 100 s and 10 s, chosen so that the position of 50 s lies inside one file and past
  // the end of the other.
  Video("vl", "long", 100);
  Video("vs", "short", 10);
  // Builds the item anew on each call, so it sees the play record as it is at that moment. The -1
  // pair marks a missing item and matches no expected value.
  const auto shown = [&](const char* media) {
    auto it = buildItem(WithMedia("m1", media), "u1", "");
    return it ? std::pair{it->UserData.PlaybackPositionTicks, it->UserData.PlayedPercentage}
              : std::pair{std::int64_t{-1}, -1.0};
  };
  Play("u1", "m1", 50, 0, "long");
  EXPECT_EQ(shown("long"), (std::pair{std::int64_t{500000000}, 50.0}));
  // 50 s of a 10 s file would be 500 percent and is capped at 100; the position itself is not
  // shortened.
  EXPECT_EQ(shown("short"), (std::pair{std::int64_t{500000000}, 100.0}));

  // The record now names the short file, whose end at 10 s lies before 50 s. The position is then
  // withdrawn for both files, even the long one it would fit. Fatal if the update fails, since the
  // checks would otherwise judge the old record.
  ASSERT_TRUE(storage::UpdateUserPlayProps("u1", "m1", {{"media_guid", db::Value(std::string("short"))}}));
  EXPECT_EQ(shown("long"), (std::pair{std::int64_t{0}, 0.0}));
  EXPECT_EQ(shown("short"), (std::pair{std::int64_t{0}, 0.0}));
}

// Three ways to get no item: a type without a mapping, a media guid that is not in the catalogue,
// and a row with nothing in it.
TEST_F(ItemBuildTest, UnmappedTypesAndUnknownMediaGiveNothing) {
  AddItem(Row("p1", "Person", "Ann"));
  EXPECT_FALSE(buildItem(Plain("p1"), "u1", "").has_value());
  EXPECT_FALSE(buildItemByMediaGuid("u1", "no-such-media", "").has_value());
  EXPECT_FALSE(buildItem(ItemItemMedia{}, "u1", "").has_value());
}

TEST_F(ItemBuildTest, GenreTableIsTheMetadataServicesInTheServerLanguage) {
  // Without the metadata service its fallback file below the root directory
  // stands in; a later duplicate replaces an earlier one.
  const auto file = root_ / "json" / "tag" / "genres?lan=de-DE.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Init reads it. Genre 7 appears twice to show that the later name, "Neu", wins.
  std::ofstream(file) << R"([{"name":"Alt","zelk_id":7},{"name":"Neu","zelk_id":7},{"name":"Krimi","zelk_id":80}])";
  Exec("UPDATE media_server SET lan = 'de-DE'");
  // Drops any table cached for this language, so that Init has to load the file just written.
  zelkcache::Delete("genres-de-DE");
  // Must follow the three steps above: it picks up the language and the genre table that the
  // checks below read.
  Init();
  EXPECT_EQ(ServerLan(), "de-DE");
  EXPECT_EQ(GenreName(7).value_or("-"), "Neu");
  EXPECT_EQ(GenreName(80).value_or("-"), "Krimi");
  EXPECT_FALSE(GenreName(28).has_value());
  // Items show the names of their genre tags.
  AddItem(Row("g1", "Movie", "Genre Film"), "lib1");
  // The names come back in the order of the tags, 80 before 7, and tag 5 is skipped because the
  // table has no such genre.
  Genres("g1", {"80", "7", "5"});
  auto it = buildItem(Plain("g1"), "u1", "lib1");
  ASSERT_TRUE(it.has_value());
  EXPECT_EQ(it->Genres, (std::vector<std::string>{"Krimi", "Neu"}));

  // The language comes from a setting: anything but a plain tag asks the default.
  EXPECT_EQ(GenreLanguage("en-US"), "en-US");
  // The language becomes part of the fallback file's name, as in "genres?lan=de-DE.json", so
  // slashes, dots and tags that are too short or too long are replaced by zh-CN.
  for (const char* bad : {"../../etc/x", "en/US", "", "e", "toolongtag"}) EXPECT_EQ(GenreLanguage(bad), "zh-CN") << bad;
}

// Only the end is trimmed, so a leading 瓣 stays, and text made up of nothing else becomes empty.
// In UTF-8 these characters take two or three bytes each, so they must be matched whole: trimming
// single bytes could cut into another character that ends the text.
TEST(ItemTextTest, OverviewTrimsTheCreditCharactersAsASet) {
  const std::pair<const char*, const char*> cases[] = {{"abc©豆瓣", "abc"}, {"瓣abc", "瓣abc"}, {"abc豆©", "abc"},
                                                       {"abc", "abc"},      {"©", ""},          {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanOverview(in), want) << in;
}

}  // namespace
}  // namespace zelk::svc
