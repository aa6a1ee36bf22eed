#include "internal/service/subtitle/remote.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/subtitle/fixture_test.h"
#include "internal/storage/play_record.h"
#include "support/eventually.h"

namespace zelk::subtitle {
namespace {

// The catalogue of these tests: the show "Harbour Lights" with one season;
// episode N has the media "mN" with the file hash "hN" under /lib/hl.
class RemoteTest : public testing::SubtitleTest {
 protected:
  void SetUp() override {
    SubtitleTest::SetUp();
    AddItem(Item("show", itemtype::TV, "", 0));
    AddItem(Item("season", itemtype::Season, "show", 0));
    for (int n : {1, 2, 3, 5}) {
      const std::string e = "e" + std::to_string(n);
      AddItem(Item(e, itemtype::Episode, "season", n));
      Media("m" + std::to_string(n), e, "/lib/hl/HL.S01E0" + std::to_string(n) + ".mkv", "h" + std::to_string(n));
    }
  }

  static storage::Item Item(const std::string& guid, const itemtype::ItemType& type, const std::string& parent,
                            int episode) {
    storage::Item item;
    item.Guid = guid;
    item.Type = type;
    item.ParentGuid = parent;
    item.Title = type == itemtype::Episode ? "Episode " + std::to_string(episode) : "Harbour Lights";
    item.OriginalTitle = "Lumières du port";
    item.Lan = "en-US";
    item.TmdbId = 1399;
    item.SeasonNumber = episode > 0 ? 1 : 0;
    item.EpisodeNumber = episode;
    return item;
  }
  void Media(const std::string& guid, const std::string& item, const std::string& path, const std::string& hash) {
    Exec("INSERT INTO item_media (guid, item_guid, path, type, file_hash) VALUES (?, ?, ?, 0, ?)",
         {db::Value(guid), db::Value(item), db::Value(path), db::Value(hash)});
  }
  static std::vector<storage::MediaStream> Rows(const std::string& media) {
    return storage::GetMediaStreamByMediaGuidAndType(media, "subtitle");
  }
  std::vector<std::string> MatchedHashes() const {
    std::vector<std::string> out;
    for (const auto& m : Matches()) out.push_back(m["query"].value("file_hash", ""));
    return out;
  }
  static storage::MediaStream Chosen() {
    storage::MediaStream s;
    s.Source = "os";
    s.Uploader = "u1";
    s.Release = "r1";
    s.Language = "eng";
    s.OriginFilename = "Harbour.Lights.S01E01.en.srt";
    return s;
  }
};

TEST_F(RemoteTest, EpisodeWithoutSubtitleGetsTheBestMatch) {
  Fetcher fetcher(2);
  fetcher.CheckRemoteSubtitle("m1", {}, 1, "en");
  ASSERT_TRUE(testsupport::Eventually([] { return !Rows("m1").empty(); }));

  const auto rows = Rows("m1");
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows.front();
  EXPECT_EQ(r.ZelkId, "e1-main");
  EXPECT_EQ(r.CodecName, "webvtt");
  EXPECT_EQ(r.PixFmt, "vtt");
  EXPECT_EQ(r.Language, "eng");
  EXPECT_EQ(r.Title, "Harbour.Lights.S01E01.en.srt");
  EXPECT_EQ(r.OriginFilename, r.Title);
  EXPECT_EQ(r.Source, "os");
  EXPECT_EQ(r.Uploader, "u1");
  EXPECT_EQ(r.IsExternal, 1);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Ext1, 1);
  EXPECT_EQ(r.FilePath, GetFilePathAfterHash(r.Guid, "webvtt"));
  EXPECT_EQ(ReadAll(r.FilePath), testing::kCue);

  // The service is asked by hash, ids, numbers and the series' title.
  const auto matches = Matches();
  ASSERT_EQ(matches.size(), 1u);
  const auto& q = matches.front()["query"];
  EXPECT_EQ(q.value("file_hash", ""), "h1");
  EXPECT_EQ(q.value("query", ""), "Harbour Lights");
  EXPECT_EQ(q.value("season_number", ""), "1");
  EXPECT_EQ(q.value("episode_number", ""), "1");
  EXPECT_EQ(q.value("language", ""), "en");
}

TEST_F(RemoteTest, OnlyFilesWithoutSubtitlesAreFetched) {
  // A second item with two media files, one of which has a subtitle.
  AddItem(Item("e6", itemtype::Episode, "season", 6));
  Media("m6a", "e6", "/lib/hl/a/HL.S01E06.mkv", "h6a");
  Media("m6b", "e6", "/lib/hl/b/HL.S01E06.mkv", "h6b");
  storage::MediaStream subtitle;
  subtitle.CodecType = "subtitle";
  subtitle.MediaGuid = "m6a";

  // One permit: each fetch starts only after the one before has ended, so
  // once the last one's row is there every earlier one has been asked.
  Fetcher fetcher(1);
  fetcher.CheckRemoteSubtitle("m2", {subtitle}, 1, "en");  // has a subtitle
  fetcher.CheckRemoteSubtitle("m2", {}, 0, "en");          // library does not ask
  fetcher.CheckRemoteSubtitle("m2", {}, 1, "");            // no language
  fetcher.CheckRemoteSubtitle("missing", {}, 1, "en");     // no such media
  fetcher.CheckRemoteSubtitle("m5", {}, 1, "en");          // best match without files
  fetcher.RescrapItemSubtitle(Item("e6", itemtype::Episode, "season", 6), {subtitle}, "en");
  fetcher.CheckRemoteSubtitle("m1", {}, 1, "en");
  ASSERT_TRUE(testsupport::Eventually([] { return !Rows("m1").empty(); }));

  EXPECT_EQ(MatchedHashes(), (std::vector<std::string>{"h5", "h6b", "h1"}));
  EXPECT_TRUE(Rows("m5").empty());
  EXPECT_TRUE(Rows("m2").empty());

  // A fetch for an item removed meanwhile asks nothing.
  ReqRemoteSubtitle({.Media = {}, .Item = Item("gone", itemtype::Episode, "season", 1), .Language = "en"});
  EXPECT_EQ(Matches().size(), 3u);
}

TEST_F(RemoteTest, FailedFetchesLeaveTheListenerServing) {
  standin_->SetFaults(
      {{"subtitle:/match", {{"drop", true}, {"times", 1}}}, {"subtitle:/download", {{"status", 500}, {"times", 1}}}});
  Fetcher fetcher(1);
  fetcher.CheckRemoteSubtitle("m2", {}, 1, "en-US");  // the match fails
  fetcher.CheckRemoteSubtitle("m3", {}, 1, "en-US");  // the download fails
  fetcher.CheckRemoteSubtitle("m1", {}, 1, "en");
  ASSERT_TRUE(testsupport::Eventually([] { return !Rows("m1").empty(); }));
  EXPECT_TRUE(Rows("m2").empty());
  EXPECT_TRUE(Rows("m3").empty());
}

TEST_F(RemoteTest, DownloadIsStoredOnce) {
  cloudsubtitle::SubtitleItem item;
  item.ZelkId = "e3-a";
  item.Language = "";
  const auto first = DownloadAndStorageSubtitle(item, "a.srt", "webvtt", "m3");
  ASSERT_TRUE(first.has_value() && first->has_value());
  const auto& row = **first;
  EXPECT_EQ(row.Language, "zz-unknow");

  // Same media and id: the row is reused; a missing file is written again,
  // an existing one is left as it is.
  std::filesystem::remove(row.FilePath);
  auto again = DownloadAndStorageSubtitle(item, "b.srt", "webvtt", "m3");
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->Guid, row.Guid);
  EXPECT_EQ(ReadAll(row.FilePath), testing::kCue);
  Write(row.FilePath, "edited");
  ASSERT_TRUE(DownloadAndStorageSubtitle(item, "b.srt", "webvtt", "m3").has_value());
  EXPECT_EQ(ReadAll(row.FilePath), "edited");
  EXPECT_EQ(Rows("m3").size(), 1u);

  // A failed download stores nothing; a codec that cannot be a file
  // extension never becomes part of a path.
  item.ZelkId = "unknown";
  EXPECT_FALSE(DownloadAndStorageSubtitle(item, "c.srt", "webvtt", "m3").has_value());
  item.ZelkId = "e2-a";
  EXPECT_FALSE(DownloadAndStorageSubtitle(item, "c.srt", "../../x", "m3").has_value());
  EXPECT_EQ(Rows("m3").size(), 1u);
}

// A subtitle file that cannot be written is answered as the failure, and no
// row names it, so the download never reports a file that is not there.
TEST_F(RemoteTest, FailedFileWriteStoresNoRow) {
  // A plain file where the subtitle folder belongs: no write below it
  // succeeds, not even as root.
  const std::filesystem::path folder = std::filesystem::path(meta_) / "subtitle";
  std::filesystem::remove_all(folder);
  Write(folder.string(), "in the way");
  cloudsubtitle::SubtitleItem item;
  item.ZelkId = "e3-a";
  EXPECT_FALSE(DownloadAndStorageSubtitle(item, "a.srt", "webvtt", "m3").has_value());
  EXPECT_TRUE(Rows("m3").empty());

  // Once the folder can be made, the same download stores its file and row.
  std::filesystem::remove(folder);
  const auto stored = DownloadAndStorageSubtitle(item, "a.srt", "webvtt", "m3");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(ReadAll((*stored)->FilePath), testing::kCue);
  EXPECT_EQ(Rows("m3").size(), 1u);
}

TEST_F(RemoteTest, SimilarSubtitleForTheOtherEpisodes) {
  // The user has watched episode 3; episode 5's media files lie in other
  // folders than the chosen one.
  ASSERT_TRUE(storage::CreateItemUserPlay({.ItemGuid = "e3", .UserGuid = "user", .Watched = 1}));
  Exec("UPDATE item_media SET path = '/other/HL.S01E05.mkv' WHERE guid = 'm5'");
  Media("m5b", "e5", "/else/HL.S01E05.mkv", "h5");

  Fetcher fetcher(2);
  SimilarSubtitleScrapMsg msg;
  msg.Item = Item("e1", itemtype::Episode, "season", 1);
  msg.Media.Guid = "m1";
  msg.Media.Path = "/lib/hl/HL.S01E01.mkv";
  msg.Subtitle = Chosen();
  msg.UserGuid = "user";
  ASSERT_TRUE(fetcher.ScrapSimilarSubtitle(msg));
  ASSERT_TRUE(testsupport::Eventually([] { return !Rows("m2").empty(); }));

  // Episode 2 gets the candidate named like the chosen file, not the one of
  // the same uploader.
  EXPECT_EQ(Rows("m2").front().ZelkId, "e2-b");
  EXPECT_EQ(Rows("m2").front().OriginFilename, "Harbour.Lights.S01E02.en.srt");
  const auto matches = Matches();
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches.front()["query"].value("file_hash", ""), "h2");
  EXPECT_EQ(matches.front()["query"].value("language", ""), "en-US");
  EXPECT_EQ(matches.front()["query"].value("query", ""), "Harbour Lights");
  for (const char* m : {"m1", "m3", "m5", "m5b"}) EXPECT_TRUE(Rows(m).empty()) << m;

  // An episode in another language asks by the original title.
  msg.Item.Lan = "fr";
  ReqSimilarSubtitle(msg);
  ASSERT_EQ(Matches().size(), 2u);
  EXPECT_EQ(Matches().back()["query"].value("query", ""), "Lumières du port");
}

TEST_F(RemoteTest, SimilarFetchNeedsTheSeries) {
  AddItem(Item("lone-season", itemtype::Season, "", 0));
  AddItem(Item("lone", itemtype::Episode, "lone-season", 1));
  AddItem(Item("lone2", itemtype::Episode, "lone-season", 2));
  Media("ml2", "lone2", "/lib/x/L2.mkv", "h2");
  SimilarSubtitleScrapMsg msg;
  msg.Item = Item("lone", itemtype::Episode, "lone-season", 1);
  msg.Subtitle = Chosen();
  ReqSimilarSubtitle(msg);
  EXPECT_TRUE(Matches().empty());
}

TEST_F(RemoteTest, ConcurrencyPermitsBoundRemoteAndSimilarFetchesTogether) {
  // The first two matches are answered two seconds after they are
  // journalled; the similar fetch asks once per other episode.
  standin_->SetFaults({{"subtitle:/match", {{"delay_s", 2.0}, {"times", 2}}}});
  Fetcher fetcher(2);
  SimilarSubtitleScrapMsg similar;
  similar.Item = Item("e1", itemtype::Episode, "season", 1);
  similar.Media.Path = "/lib/hl/HL.S01E01.mkv";
  similar.Subtitle = Chosen();
  ASSERT_TRUE(fetcher.ScrapSimilarSubtitle(similar));
  fetcher.CheckRemoteSubtitle("m1", {}, 1, "en");
  fetcher.CheckRemoteSubtitle("m3", {}, 1, "en");

  ASSERT_TRUE(testsupport::Eventually([&] { return Matches().size() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Matches().size(), 2u) << "a third fetch ran without a permit";
  ASSERT_TRUE(
      testsupport::Eventually([] { return !Rows("m1").empty() && !Rows("m2").empty() && !Rows("m3").empty(); }));
}

TEST(SimilarChoiceTest, PassesInOrder) {
  const auto candidate = [](const char* id, const char* source, const char* uploader, const char* release,
                            std::vector<const char*> files) {
    cloudsubtitle::SubtitleItem c;
    c.ZelkId = id;
    c.Source = source;
    c.Uploader = uploader;
    c.Release = release;
    for (const char* f : files)
      c.SubtitleFiles.push_back({.FileId = 1, .CdNumber = 1, .FileName = f, .SubFormat = "srt"});
    return c;
  };
  storage::MediaStream chosen;
  chosen.Source = "os";
  chosen.Uploader = "u1";
  chosen.Release = "r1";
  chosen.OriginFilename = "Show.S01E01.en.srt";
  const auto a = candidate("a", "os", "u1", "r9", {"a1.srt"});
  const auto b = candidate("b", "os", "u2", "r9", {"x.srt", "show.s01e02.EN.srt"});
  const auto c = candidate("c", "os", "u2", "r1", {"c1.srt"});
  const auto d = candidate("d", "os", "u2", "r2", {"d1.srt"});
  const auto e = candidate("e", "other", "u1", "r1", {"e1.srt", "Show.S01E03.en.srt"});
  const auto empty = candidate("empty", "os", "u1", "r1", {});
  struct Case {
    const char* name;
    std::vector<cloudsubtitle::SubtitleItem> candidates;
    std::string id;  // "" for no answer
    std::string file;
  } cases[] = {
      {"similar name beats uploader", {a, b}, "b", "show.s01e02.EN.srt"},
      {"uploader beats release", {c, a}, "a", "a1.srt"},
      {"release beats source", {d, c}, "c", "c1.srt"},
      {"same source", {e, d}, "d", "d1.srt"},
      {"other source, similar name not looked at", {e}, "e", "e1.srt"},
      {"no files", {empty}, "", ""},
      {"none", {}, "", ""},
  };
  for (const auto& k : cases) {
    const auto got = GetSimilarSubtitle(chosen, k.candidates);
    EXPECT_EQ(got ? got->first.ZelkId : "", k.id) << k.name;
    EXPECT_EQ(got ? got->second : "", k.file) << k.name;
  }
}

}  // namespace
}  // namespace zelk::subtitle
