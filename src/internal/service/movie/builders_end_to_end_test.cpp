// The title builders end to end against the metadata stand-in: the files of
// a small library, recognised the way the scan recognises them, become
// exactly the expected catalogue rows, and their titles are found by search.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/service/cloud/cloud.h"
#include "internal/service/episode/episode.h"
#include "internal/service/movie/builder_fixture.h"
#include "internal/service/movie/movie.h"
#include "internal/service/setting/setting.h"
#include "internal/service/video/video.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/server_row.h"
#include "internal/util/file.h"
#include "support/tempdir.h"
#include "zelkvideo/video-util/video_util.h"

namespace zelk::movie {
namespace {

namespace fs = std::filesystem;
using db::Value;
using Strings = std::vector<std::string>;

class BuildersEndToEndTest : public testing::LibraryTest {
 protected:
  common::MediaFileMessage Message(const std::string& path) {
    common::MediaFileMessage msg;
    auto hashed = util::File::Default()->GetFileHashInLimit(path);
    EXPECT_TRUE(hashed.has_value()) << path;
    if (hashed) {
      msg.FileInfo = hashed->info;
      msg.FileHash = hashed->hash;
      msg.Size = hashed->info.size;
    }
    msg.Path = path;
    msg.MdbGuid = library_.Guid;
    msg.Lan = library_.Lan;
    msg.MediaDB = library_;
    return msg;
  }

  // The scan's recognition of one file, the steps this library needs: a
  // sibling episode of the same show folder first, then the metadata
  // service, else a plain video.
  std::optional<storage::ItemMedia> Scrape(const std::string& path) {
    const mlog::Context ctx;
    const auto tv = video_util::GetTvHash(path);
    if (tv.episode > 0) {
      for (const auto& sibling : storage::GetEpisodeOrVideoByPathPrefix(tv.prefix.substr(0, tv.prefix.rfind('/')),
                                                                        library_.Guid, {itemtype::Episode})) {
        if (sibling.Type != itemtype::Episode || video_util::GetTvHash(sibling.MediaPath).hash != tv.hash) continue;
        auto [result, adult] = episode::ScrapEpisodeBySourceId(sibling.ZelkId, library_.Lan, "zelk_id",
                                                               sibling.SeasonNumber, tv.episode, library_.Guid);
        if (!result || !result->Episode) break;
        auto msg = Message(path);
        return episode::Build(ctx, &*result->Episode, result->CleanData ? &*result->CleanData : nullptr, &msg,
                              tagtype::RecognitionService);
      }
    }
    auto msg = Message(path);
    auto [result, adult] = cloud::ScrapByFileHashAndPathV2(
        {.FileName = path, .FileHash = msg.FileHash, .Language = library_.Lan, .Nfo = clouditem::NfoReq{}});
    if (result && result->ItemType == "Movie") {
      return Build(ctx, result->Movie, result->CleanData, msg, tagtype::RecognitionService);
    }
    if (result && result->ItemType == "Episode") {
      return episode::Build(ctx, result->Episode ? &*result->Episode : nullptr,
                            result->CleanData ? &*result->CleanData : nullptr, &msg, tagtype::RecognitionService);
    }
    return boundVideos_.BuildByPath(ctx, library_, path);
  }

  // "type title" of every item, with its parent's title when it has one.
  Strings Items() {
    return Column(
        "SELECT i.type || ' ' || i.title || IFNULL(' < ' || p.title, '') FROM item i "
        "LEFT JOIN item p ON p.guid = i.parent_guid AND i.parent_guid != '' ORDER BY i.type, i.title");
  }
  std::string GuidOf(const std::string& type, const std::string& title) {
    return Text("SELECT guid FROM item WHERE type = ? AND title = ?", {Value(type), Value(title)});
  }
};

TEST_F(BuildersEndToEndTest, ALibraryBecomesTheExpectedRows) {
  const std::string film = Put("films/The.Lattice.1999.1080p.mkv");
  const std::string e1 = Put("Harbour Lights/Season 1/Harbour.Lights.S01E01.mkv");
  // Unknown to the service: found through its sibling.
  const std::string e2 = Put("Harbour Lights/Season 1/Harbour.Lights.S01E02.Undertow.mkv");
  const std::string copy = Put("films/The Lattice (1999).mkv");
  const std::string home = Put("home/Birthday.mkv");
  Put("home/Birthday.nfo",
      "<movie><title>Garden Party</title><plot>Cake.</plot><releasedate>2018-06-01</releasedate>"
      "<genre>Drama</genre><genre>Kochen</genre><actor><name>Aunt May</name><role>Host</role></actor></movie>");

  for (const auto& path : {film, e1, e2, copy, home}) ASSERT_TRUE(Scrape(path).has_value()) << path;

  EXPECT_EQ(Items(), (Strings{"Episode First Light < Season 1", "Episode Low Tide < Season 1", "Movie The Lattice",
                              "Season Season 1 < Harbour Lights", "TV Harbour Lights", "Video Garden Party"}));

  // Media: the two copies are versions of the one movie (a further version
  // keeps the default recognition status); each file has its placeholder
  // stream until it is probed.
  EXPECT_EQ(Column("SELECT i.title || ' ' || m.path || ' ' || m.recognition_status FROM item_media m "
                   "JOIN item i ON i.guid = m.item_guid ORDER BY m.path"),
            (Strings{"First Light " + e1 + " 2", "Low Tide " + e2 + " 2", "The Lattice " + copy + " 1",
                     "The Lattice " + film + " 2", "Garden Party " + home + " 1"}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM media_stream WHERE codec_type = 'video' AND ext1 = -1"), 5);

  // Every title is linked to the library once.
  EXPECT_EQ(Column("SELECT i.type || ' ' || i.title || ' ' || a.ancestor_guid FROM item_ancestor a "
                   "JOIN item i ON i.guid = a.item_guid ORDER BY i.type, i.title"),
            (Strings{"Episode First Light lib1", "Episode Low Tide lib1", "Movie The Lattice lib1",
                     "Season Season 1 lib1", "TV Harbour Lights lib1", "Video Garden Party lib1"}));

  // Tags from the service's records and the NFO (a genre the English table
  // lacks gives none), and each title's recognition status.
  EXPECT_EQ(Column("SELECT i.type || ' ' || t.type || ':' || t.tag FROM item_tag t JOIN item i ON i.guid = t.item_guid "
                   "ORDER BY i.type, t.type, t.tag"),
            (Strings{"Episode MatchType:2", "Episode MatchType:2", "Movie Decade:1990s", "Movie Genre:28",
                     "Movie Genre:878", "Movie Locate:US", "Movie MatchType:2", "Season MatchType:2", "TV Decade:2010s",
                     "TV Genre:18", "TV Locate:US", "TV MatchType:2", "Video Decade:2010s", "Video Genre:18"}));

  // People: one row per person however many titles credit them.
  EXPECT_EQ(Column("SELECT i.title || ' ' || p.name || ' ' || ip.job || ' ' || IFNULL(ip.role, '') "
                   "FROM item_person ip JOIN item i ON i.guid = ip.item_guid JOIN person p ON p.guid = ip.person_guid "
                   "ORDER BY i.title, p.name"),
            (Strings{"Garden Party Aunt May Actor Host", "Season 1 Rowan Vale Actor Keeper",
                     "The Lattice Ida Brandt Director ", "The Lattice Rowan Vale Actor Clerk"}));
  EXPECT_EQ(Column("SELECT zelk_id || ' ' || name FROM person ORDER BY name"),
            (Strings{"LOCAL_PERSON_Aunt May Aunt May", "p-2 Ida Brandt", "p-1 Rowan Vale"}));

  // The index messages were sent: the titles and people are found.
  EXPECT_EQ(Search("Lattice"), Strings{GuidOf("Movie", "The Lattice")});
  EXPECT_EQ(Search("Harbour Lights"), Strings{GuidOf("TV", "Harbour Lights")});
  EXPECT_EQ(Search("Garden Party"), Strings{GuidOf("Video", "Garden Party")});
  EXPECT_EQ(Search("Rowan Vale").front(), Text("SELECT guid FROM person WHERE name = 'Rowan Vale'"));
}

}  // namespace
}  // namespace zelk::movie
