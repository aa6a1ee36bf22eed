// The scrape of one file against the metadata stand-in and a real catalogue:
// what is skipped, what is refreshed, what is recognised by which road, what
// merges, and what becomes a plain video.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/item_merge.h"
#include "internal/common/scan_state_fixture.h"
#include "internal/pkg/cloudstorage/cloudstorage.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/checker/checker.h"
#include "internal/service/movie/builder_fixture.h"
#include "internal/service/scan_7_scrape.h"
#include "internal/service/setting/setting.h"
#include "internal/service/stream/stream.h"
#include "internal/storage/deleted_path.h"
#include "internal/storage/favorite.h"
#include "internal/storage/play_record.h"
#include "internal/storage/server_row.h"
#include "internal/storage/stream.h"
#include "support/eventually.h"
#include "support/tempdir.h"

namespace zelk::service {
namespace {

namespace fs = std::filesystem;
using db::Value;
using Strings = std::vector<std::string>;

// What the scrape asked of the prober, the subtitle finder, the deleters and
// the rescrape tasks. Thread-safe.
struct Calls {
  std::mutex mu;
  std::vector<stream::QueryTaskReq> probes;
  Strings subtitleRefreshes;  // media guids
  Strings delItems;
  Strings deleteItems;
  std::vector<model::ReScrapReq> rescrapes;

  template <class T>
  std::vector<T> Copy(const std::vector<T>& v) {
    std::lock_guard g(mu);
    return v;
  }
};

class ScrapeTest : public movie::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    calls_ = std::make_shared<Calls>();
    env_ = RecordingEnv({});
    auto calls = calls_;
    removers_ = {.DelItem = [this, calls](const std::string& guid) -> Status {
                   {
                     std::lock_guard g(calls->mu);
                     calls->delItems.push_back(guid);
                   }
                   DeleteRows(guid);
                   return {};
                 },
                 .DeleteItem = [this, calls](const std::string& guid, bool, bool) -> Status {
                   {
                     std::lock_guard g(calls->mu);
                     calls->deleteItems.push_back(guid);
                   }
                   DeleteRows(guid);
                   return {};
                 },
                 .DropMediaAt = [this](const storage::HeldRow& row) -> Expected<bool> {
                   Exec("DELETE FROM item_media WHERE guid = ? AND path = ? AND file_hash = ?",
                        {Value(row.Guid), Value(row.Path), Value(row.FileHash)});
                   return true;
                 },
                 .RemoveItem = [this](const std::string& guid) -> Status {
                   Exec("DELETE FROM item_user_play WHERE item_guid = ?", {Value(guid)});
                   DeleteRows(guid);
                   return {};
                 }};
    seasons_ = std::make_unique<autoscrap::SeasonRescrape>(autoscrap::SeasonRescrape::Options{
        .lifetime = std::chrono::milliseconds(300), .sweep = std::chrono::milliseconds(100), .rescrape = {}});
  }
  void TearDown() override {
    seasons_.reset();
    LibraryTest::TearDown();
  }

  // The prober and the subtitle finder record what they are asked.
  ScrapeEnv RecordingEnv(std::function<std::string(const std::string&)> webDavMountPoint) {
    auto calls = calls_;
    return {.webDavMountPoint = std::move(webDavMountPoint),
            .submitProbe =
                [calls](const stream::QueryTaskReq& req) {
                  std::lock_guard g(calls->mu);
                  calls->probes.push_back(req);
                },
            .refreshSubtitles =
                [calls](const std::string& media, const std::string&, const std::string&) {
                  std::lock_guard g(calls->mu);
                  calls->subtitleRefreshes.push_back(media);
                },
            .buildVideo = {}};
  }

  static std::function<Status(const std::string&)> Refuse() {
    return [](const std::string&) -> Status { return Fail("not installed"); };
  }

  // An item, its children and grandchildren, their media files and links.
  void DeleteRows(const std::string& guid) {
    const db::Args args{Value(guid)};
    Exec(
        "DELETE FROM item_media WHERE item_guid = ?1 OR item_guid IN (SELECT guid FROM item WHERE parent_guid = ?1 "
        "OR parent_guid IN (SELECT guid FROM item WHERE parent_guid = ?1))",
        args);
    Exec("DELETE FROM item WHERE parent_guid IN (SELECT guid FROM item WHERE parent_guid = ?1)", args);
    Exec("DELETE FROM item WHERE parent_guid = ?1", args);
    Exec("DELETE FROM item WHERE guid = ?1", args);
    Exec("DELETE FROM item_ancestor WHERE item_guid = ?1 OR item_guid NOT IN (SELECT guid FROM item)", args);
  }

  // A file of the library; the same content gives the same file hash.
  std::string Put(const std::string& rel, const std::string& content = "") {
    return LibraryTest::Put(rel, std::string(70000, '\0') + (content.empty() ? rel : content));
  }

  void Full(const std::string& path) {
    enter::Full(path, false, library_, {.seasons = seasons_.get(), .removers = removers_, .env = env_});
  }

  // "type title" of every item, sorted.
  Strings Items() { return Column("SELECT i.type || ' ' || i.title FROM item i ORDER BY i.type, i.title"); }
  std::int64_t MediaAt(const std::string& path) {
    return Scalar("SELECT count(*) FROM item_media WHERE path = ?", {Value(path)});
  }
  std::string ItemOf(const std::string& path) {
    return Text("SELECT item_guid FROM item_media WHERE path = ?", {Value(path)});
  }

  std::shared_ptr<Calls> calls_;
  // The season rescrape the scrapes hand their episodes to.
  std::unique_ptr<autoscrap::SeasonRescrape> seasons_;
  // The deleters of the removal code, reduced to the rows these tests look at.
  checker::Removers removers_;
  // The prober and the subtitle finder record what they are asked.
  ScrapeEnv env_;
};

TEST_F(ScrapeTest, SkipChecks) {
  constexpr std::int64_t kMiB = 1048576;
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // the path to scrape
    bool scraped;
  };
  const std::vector<Case> cases = {
      // The size check counts the file's own bytes: a file of exactly the
      // skip size is skipped, one byte more is scraped.
      {"exactly the skip size",
       [&] {
         const std::string p = Put("small/a.mkv");
         fs::resize_file(p, kMiB);
         return p;
       },
       false},
      {"one byte above",
       [&] {
         const std::string p = Put("small/b.mkv");
         fs::resize_file(p, kMiB + 1);
         return p;
       },
       true},
      // A Blu-ray folder is never skipped by size.
      {"disc folder",
       [&] {
         Put("Disc/BDMV/STREAM/00000.m2ts");
         return (root_->Path() / "lib" / "Disc").string();
       },
       true},
      {"folder on the removed list",
       [&] {
         const std::string p = Put("removed/c.mkv");
         fs::resize_file(p, 2 * kMiB);
         EXPECT_TRUE(storage::CreateFolderDelete(library_.Guid, (root_->Path() / "lib" / "removed").string()));
         return p;
       },
       false},
      {"file on the removed list",
       [&] {
         const std::string p = Put("removed2/d.mkv");
         fs::resize_file(p, 2 * kMiB);
         EXPECT_TRUE(storage::CreateMediaDelete(library_.Guid, p));
         return p;
       },
       false},
      {"gone", [&] { return (root_->Path() / "lib" / "gone.mkv").string(); }, false},
  };
  library_.SkipFilesize = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.prepare();
    const auto before = NewRequests().size();
    Full(path);
    EXPECT_EQ(MediaAt(path), c.scraped ? 1 : 0);
    if (!c.scraped) {
      EXPECT_EQ(NewRequests().size(), before) << "a skipped file is not identified";
    }
  }
}

TEST_F(ScrapeTest, RecognisedFileIsBuiltAndProbedAtScanPriority) {
  library_.AutoScrapSubtitle = 1;
  const std::string film = Put("films/The.Lattice.1999.1080p.mkv");
  Full(film);
  EXPECT_EQ(Items(), (Strings{"Movie The Lattice"}));
  EXPECT_EQ(Text("SELECT recognition_status FROM item_media WHERE path = ?", {Value(film)}), "2");
  const auto probes = calls_->Copy(calls_->probes);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].ItemMedia.Path, film);
  EXPECT_EQ(probes[0].Priority, 20);
  EXPECT_TRUE(probes[0].AutoScrapSubtitle);
  EXPECT_EQ(probes[0].Lan, "en");
}

TEST_F(ScrapeTest, KnownFileIsRefreshedNotRecognisedAgain) {
  const std::string film = Put("films/The.Lattice.1999.1080p.mkv");
  Full(film);
  const std::string item = ItemOf(film);
  ASSERT_FALSE(item.empty());
  const auto media = Text("SELECT guid FROM item_media WHERE path = ?", {Value(film)});

  // Touched, the content unchanged: hashed again, found the same.
  const auto modTime = Scalar("SELECT mod_time FROM item_media WHERE path = ?", {Value(film)});
  fs::last_write_time(film, fs::last_write_time(film) + std::chrono::hours(1));
  testsupport::WriteFile(root_->Path() / "lib/films/The.Lattice.1999.1080p.en.srt", "1\n");
  zelkcache::Delete("find_subtitle_dir_" + (root_->Path() / "lib/films").string());  // the listing's minute
  const auto before = NewRequests().size();
  Full(film);
  EXPECT_EQ(NewRequests().size(), before) << "no identification";
  EXPECT_EQ(ItemOf(film), item);
  EXPECT_EQ(MediaAt(film), 1);
  EXPECT_EQ(Scalar("SELECT size FROM item_media WHERE path = ?", {Value(film)}), 70032);
  EXPECT_EQ(Scalar("SELECT mod_time FROM item_media WHERE path = ?", {Value(film)}), modTime + 3600000)
      << "the new time is stored: the file is not hashed again";
  const auto subtitles = storage::GetMediaStreamByMediaGuidAndType(media, "subtitle");
  ASSERT_EQ(subtitles.size(), 1u) << "the subtitle files beside it are read again";
  EXPECT_EQ(subtitles[0].FilePath, (root_->Path() / "lib/films/The.Lattice.1999.1080p.en.srt").string());
  EXPECT_EQ(calls_->Copy(calls_->probes).size(), 1u) << "only the first scrape asks for a probe";
}

// Content replaced at the same path (a better copy downloaded over the old
// one) is a new file: identified again, keeping its item with the users'
// favourites, positions and watched marks only when it is the same title:
// the same metadata-service id, or for two plain videos the same path. The
// metadata stand-in failing makes the content at a film's path a plain video.
TEST_F(ScrapeTest, ReplacedFileIsIdentifiedAgainKeepingItsItemOnlyForTheSameTitle) {
  struct Case {
    const char* name;
    const char* rel;
    bool oldPlain;  // the old content is identified as nothing
    bool newPlain;  // the new content too
    bool sameTitle;
  };
  const Case cases[] = {
      {"film copied over by the same film", "films/The.Lattice.1999.1080p.mkv", false, false, true},
      {"film copied over by a plain video", "films/The.Lattice.1999.1080p.mkv", false, true, false},
      {"plain video copied over by a plain video", "home/Birthday.mkv", true, true, true},
      {"plain video copied over by a film", "films/The.Lattice.1999.1080p.mkv", true, false, false},
  };
  const auto serviceDown = [&](bool down) {
    standin_->SetFaults(down ? nlohmann::json{{"metadata:/search/item", {{"status", 500}}}} : nlohmann::json::object());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Put(c.rel, "old copy");
    serviceDown(c.oldPlain);
    Full(path);
    const std::string oldItem = ItemOf(path);
    const std::string oldMedia = Text("SELECT guid FROM item_media WHERE path = ?", {Value(path)});
    const std::string oldHash = Text("SELECT file_hash FROM item_media WHERE path = ?", {Value(path)});
    ASSERT_EQ(Text("SELECT type FROM item WHERE guid = ?", {Value(oldItem)}), c.oldPlain ? "Video" : "Movie");
    ASSERT_TRUE(storage::CreateItemUserPlay(
        {.ItemGuid = oldItem, .UserGuid = "u1", .Ts = 600, .Watched = 1, .MediaGuid = oldMedia, .Type = "Movie"}));
    ASSERT_TRUE(storage::CreateUserFavoriteIfAbsent({.UserGuid = "u1", .ItemGuid = oldItem, .ItemType = "Movie"}));

    Put(c.rel, "a better copy, somewhat longer");
    serviceDown(c.newPlain);
    const auto before = NewRequests().size();
    Full(path);
    serviceDown(false);
    EXPECT_GT(NewRequests().size(), before) << "identified again";
    EXPECT_EQ(MediaAt(path), 1);
    const std::string newMedia = Text("SELECT guid FROM item_media WHERE path = ?", {Value(path)});
    EXPECT_NE(newMedia, oldMedia) << "a new hash is a new file";
    EXPECT_NE(Text("SELECT file_hash FROM item_media WHERE path = ?", {Value(path)}), oldHash);
    const std::string newItem = ItemOf(path);
    EXPECT_EQ(Text("SELECT type FROM item WHERE guid = ?", {Value(newItem)}), c.newPlain ? "Video" : "Movie");
    EXPECT_EQ(newItem == oldItem, c.sameTitle);
    const auto record = storage::GetStoredUserPlay("u1", newItem);
    ASSERT_EQ(record.has_value(), c.sameTitle);
    EXPECT_EQ(storage::GetUserFavorite("u1", newItem).has_value(), c.sameTitle);
    if (record) {
      EXPECT_EQ(record->Ts, 600);
      EXPECT_EQ(record->Watched, 1);
      // A kept record names the file's new media row, not the dropped one.
      EXPECT_EQ(record->MediaGuid, newMedia);
    }
    if (newItem != oldItem) {
      EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid = ?", {Value(oldItem)}), 0);
    }
    // The old item kept for the new content is no sibling of it: the lone
    // video of its folder is not grouped under a folder item.
    EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE type = 'Directory'"), 0);
    Exec("DELETE FROM item_user_play");
    Exec("DELETE FROM item_user_favorite");
    DeleteRows(newItem);
  }
}

// Two files of one film replaced at once: one is again the film, the other
// now a plain video. The second to be identified must not take the film away
// while the first is being identified into it, whichever of the film's
// commit and the plain video's settling comes first: the film keeps its
// guid, favourite, position and poster, and no file is left on a missing
// item.
TEST_F(ScrapeTest, ConcurrencyTwoFilesOfOneFilmReplacedAtOnce) {
  // A removal here takes what hangs on the item, as the real one does.
  removers_.RemoveItem = [this](const std::string& guid) -> Status {
    Exec("DELETE FROM item_user_play WHERE item_guid = ?", {Value(guid)});
    Exec("DELETE FROM item_user_favorite WHERE item_guid = ?", {Value(guid)});
    DeleteRows(guid);
    return {};
  };
  constexpr auto kBound = std::chrono::seconds(60);
  // Its seams end with the test, however a case ends.
  common::testing::TestScanState scan;
  for (const bool removalFirst : {true, false}) {
    SCOPED_TRACE(removalFirst ? "the emptied film's settling before the film's commit"
                              : "the film's commit before the emptied film's settling");
    const std::string film = Put("films/The.Lattice.1999.1080p.mkv", "first cut");
    const std::string other = Put("films/The Lattice (1999).mkv", "second cut");
    Full(film);
    Full(other);
    const std::string item = ItemOf(film);
    ASSERT_EQ(ItemOf(other), item);
    const std::string poster = Text("SELECT posters FROM item WHERE guid = ?", {Value(item)});
    ASSERT_FALSE(poster.empty());
    const std::string filmMedia = Text("SELECT guid FROM item_media WHERE path = ?", {Value(film)});
    ASSERT_TRUE(storage::CreateItemUserPlay(
        {.ItemGuid = item, .UserGuid = "u1", .Ts = 42, .MediaGuid = filmMedia, .Type = "Movie"}));
    ASSERT_TRUE(storage::CreateUserFavoriteIfAbsent({.UserGuid = "u1", .ItemGuid = item, .ItemType = "Movie"}));

    // Both replaced: the film's name holds the film again, the other name a
    // video the service does not know.
    Put("films/The.Lattice.1999.1080p.mkv", "first cut, remastered");
    Put("films/The Lattice (1999).mkv", "someone's holiday video");
    standin_->SetFaults({{"metadata:/search/item:The Lattice (1999).mkv", {{"status", 500}}}});

    std::promise<void> filmRead, filmDone, otherDone;
    auto filmReadF = filmRead.get_future().share();
    auto filmDoneF = filmDone.get_future().share();
    auto otherDoneF = otherDone.get_future().share();
    std::thread::id otherThread;
    std::mutex idMu;
    const auto isOther = [&] {
      std::lock_guard g(idMu);
      return std::this_thread::get_id() == otherThread;
    };
    std::atomic<bool> filmPaused = false;
    // The film's file has been read onto its item and waits to commit until
    // the other file is settled.
    scan.beforeMergeCommit.Set([&](const std::string& guid) {
      if (!removalFirst || guid != item || isOther() || filmPaused.exchange(true)) return;
      filmRead.set_value();
      if (otherDoneF.wait_for(kBound) != std::future_status::ready) ADD_FAILURE() << "the other file never settled";
    });
    // The other file's settling waits until the film's file is stored.
    scan.beforeRemovalDecision.Set([&](const std::string& guid) {
      if (removalFirst || guid != item || !isOther()) return;
      if (filmDoneF.wait_for(kBound) != std::future_status::ready) ADD_FAILURE() << "the film never got stored";
    });

    std::thread filmScrape;
    std::thread otherScrape;
    const auto startOther = [&] {
      otherScrape = std::thread([&] {
        {
          std::lock_guard g(idMu);
          otherThread = std::this_thread::get_id();
        }
        Full(other);
        otherDone.set_value();
      });
    };
    const auto startFilm = [&] {
      filmScrape = std::thread([&] {
        Full(film);
        filmDone.set_value();
      });
    };
    if (removalFirst) {
      startFilm();
      // Not an assertion: the threads are joined whatever happens.
      EXPECT_EQ(filmReadF.wait_for(kBound), std::future_status::ready) << "the film was never merged";
      startOther();
    } else {
      startOther();
      startFilm();
    }
    filmScrape.join();
    otherScrape.join();
    standin_->SetFaults(nlohmann::json::object());

    EXPECT_EQ(ItemOf(film), item) << "the film keeps its guid";
    EXPECT_EQ(Text("SELECT type FROM item WHERE guid = ?", {Value(item)}), "Movie");
    EXPECT_EQ(Text("SELECT posters FROM item WHERE guid = ?", {Value(item)}), poster);
    EXPECT_TRUE(storage::GetUserFavorite("u1", item).has_value());
    const auto record = storage::GetStoredUserPlay("u1", item);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Ts, 42);
    EXPECT_EQ(record->MediaGuid, Text("SELECT guid FROM item_media WHERE path = ?", {Value(film)}));
    EXPECT_EQ(Text("SELECT type FROM item WHERE guid = ?", {Value(ItemOf(other))}), "Video");
    EXPECT_EQ(Scalar("SELECT count(*) FROM item_media WHERE item_guid NOT IN (SELECT guid FROM item)"), 0)
        << "no file on a missing item";
    Exec("DELETE FROM item_user_play");
    Exec("DELETE FROM item_user_favorite");
    for (const auto& guid : Column("SELECT guid FROM item WHERE type IN ('Movie', 'Video')")) DeleteRows(guid);
  }
}

TEST_F(ScrapeTest, StaleCatalogueDataIsDeletedAndTheFileScrapedAgain) {
  struct Case {
    const char* name;
    db::Sql breakIt;      // ?1 the episode, ?2 its season, ?3 its show
    const char* deleted;  // "episode", "season" or "show"
  };
  const std::vector<Case> cases = {
      {"item lost its library link", "DELETE FROM item_ancestor WHERE item_guid = ?1 AND ?2 != ?3", "episode"},
      {"episode without a parent", "UPDATE item SET parent_guid = '' WHERE guid = ?1 AND ?2 != ?3", "episode"},
      {"season gone", "DELETE FROM item WHERE guid = ?2 AND ?1 != ?3", "season"},
      {"show gone", "DELETE FROM item WHERE guid = ?3 AND ?1 != ?2", "show"},
  };
  const std::string path = Put("Harbour Lights/Season 1/Harbour.Lights.S01E01.mkv");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Full(path);
    const std::string episode = ItemOf(path);
    ASSERT_FALSE(episode.empty());
    const std::string season = Text("SELECT parent_guid FROM item WHERE guid = ?", {Value(episode)});
    const std::string show = Text("SELECT parent_guid FROM item WHERE guid = ?", {Value(season)});
    Exec(c.breakIt, {Value(episode), Value(season), Value(show)});
    {
      std::lock_guard g(calls_->mu);
      calls_->delItems.clear();
      calls_->deleteItems.clear();
    }

    Full(path);
    const std::string want = std::string(c.deleted) == "episode"  ? episode
                             : std::string(c.deleted) == "season" ? season
                                                                  : show;
    Strings deleted = calls_->Copy(calls_->delItems);
    for (const auto& g : calls_->Copy(calls_->deleteItems)) deleted.push_back(g);
    EXPECT_EQ(deleted, (Strings{want}));
    EXPECT_EQ(MediaAt(path), 1);
    EXPECT_NE(ItemOf(path), episode) << "built anew";
    EXPECT_EQ(Text("SELECT type FROM item WHERE guid = ?", {Value(ItemOf(path))}), "Episode");
    DeleteRows(Text("SELECT guid FROM item WHERE type = 'TV'"));
    Exec("DELETE FROM item");
    Exec("DELETE FROM item_media");
    Exec("DELETE FROM item_ancestor");
  }
}

TEST_F(ScrapeTest, StaleDataThatCannotBeDeletedIsSkippedNotDuplicated) {
  const std::string path = Put("Harbour Lights/Season 1/Harbour.Lights.S01E01.mkv");
  Full(path);
  const std::string episode = ItemOf(path);
  Exec("UPDATE item SET parent_guid = '' WHERE guid = ?", {Value(episode)});
  removers_.DelItem = Refuse();
  removers_.DeleteItem = [](const std::string&, bool, bool) -> Status { return Fail("refused"); };
  Full(path);
  EXPECT_EQ(MediaAt(path), 1);
  EXPECT_EQ(ItemOf(path), episode);
}

TEST_F(ScrapeTest, SiblingEpisodeIdentifiesTheFileWithoutAHashQuery) {
  Full(Put("Harbour Lights/Season 1/Harbour.Lights.S01E01.mkv"));
  ASSERT_EQ(RequestsTo("/search/item"), 1u);

  // Unknown to the service by name: found through the recognised sibling.
  const std::string e2 = Put("Harbour Lights/Season 1/Harbour.Lights.S01E02.Undertow.mkv");
  Full(e2);
  EXPECT_EQ(RequestsTo("/search/item"), 1u) << "no file-hash query for a sibling";
  EXPECT_EQ(RequestsTo("/detail/tv/season/episode"), 1u);
  const std::string episode = ItemOf(e2);
  EXPECT_EQ(
      Text("SELECT type || ' ' || season_number || ' ' || episode_number FROM item WHERE guid = ?", {Value(episode)}),
      "Episode 1 2");
  EXPECT_EQ(Text("SELECT recognition_status FROM item_media WHERE path = ?", {Value(e2)}), "2");

  // The same season and episode again: a second version, no request at all.
  const auto before = NewRequests().size();
  const std::string version = Put("Harbour Lights/Season 1/Harbour.Lights.S01E02.Extended.mkv");
  Full(version);
  EXPECT_EQ(NewRequests().size(), before);
  EXPECT_EQ(ItemOf(version), episode);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE type = 'Episode'"), 2);
}

TEST_F(ScrapeTest, CopiesOfAMovieMergeButCopiesOfAPlainVideoDoNot) {
  const std::string film = Put("films/The.Lattice.1999.1080p.mkv", "lattice");
  const std::string copy = Put("backup/lattice-copy.mkv", "lattice");
  const std::string home = Put("home/Birthday.mkv", "birthday");
  const std::string homeCopy = Put("home2/Birthday again.mkv", "birthday");
  for (const auto& p : {film, copy, home, homeCopy}) Full(p);

  EXPECT_EQ(ItemOf(copy), ItemOf(film));
  EXPECT_EQ(RequestsTo("/search/item"), 3u) << "the copy of the film merged before asking";
  EXPECT_NE(ItemOf(homeCopy), ItemOf(home));
  EXPECT_EQ(Items(), (Strings{"Movie The Lattice", "Video Birthday again.mkv", "Video Birthday.mkv"}));
}

TEST_F(ScrapeTest, AdultAnswerIsAPlainVideoUnlessTheLibraryIncludesAdult) {
  for (const bool includeAdult : {false, true}) {
    SCOPED_TRACE(includeAdult);
    library_.Guid = includeAdult ? "adult" : "plain";
    library_.IncludeAdult = includeAdult;
    const std::string path = Put(library_.Guid + "/Night.Orchard.2001.mkv", library_.Guid);
    Full(path);
    EXPECT_EQ(Text("SELECT type FROM item WHERE guid = ?", {Value(ItemOf(path))}), includeAdult ? "Movie" : "Video");
  }
}

TEST_F(ScrapeTest, ServiceFailuresLeaveAPlainVideoAndNoHalfBuiltRows) {
  struct Case {
    const char* name;
    nlohmann::json faults;
  };
  const std::vector<Case> cases = {
      {"identification answers an error status", {{"metadata:/search/item", {{"status", 500}}}}},
      {"identification connection dropped", {{"metadata:/search/item", {{"drop", true}}}}},
      // The episode is identified but its show cannot be read: nothing of
      // the show, season or episode may stay behind.
      {"show details dropped", {{"metadata:/detail/tv", {{"drop", true}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->SetFaults(c.faults);
    const std::string path = Put("Harbour Lights/Season 1/Harbour.Lights.S01E01.mkv");
    Full(path);
    EXPECT_EQ(Column("SELECT type FROM item"), (Strings{"Video"}));
    EXPECT_EQ(MediaAt(path), 1);
    Exec("DELETE FROM item");
    Exec("DELETE FROM item_media");
    Exec("DELETE FROM item_ancestor");
  }
}

TEST_F(ScrapeTest, SeasonsPlainVideosAreRescrapedAfterTheQuietWindow) {
  auto calls = calls_;
  seasons_ = std::make_unique<autoscrap::SeasonRescrape>(
      autoscrap::SeasonRescrape::Options{.lifetime = std::chrono::milliseconds(400),
                                         .sweep = std::chrono::milliseconds(100),
                                         .rescrape = [calls](const model::ReScrapReq& req) -> Status {
                                           std::lock_guard g(calls->mu);
                                           calls->rescrapes.push_back(req);
                                           return {};
                                         }});
  // Scraped while the service was down: a plain video.
  standin_->SetFaults({{"metadata:/search/item", {{"status", 500}}}});
  const std::string e2 = Put("Harbour Lights/Season 1/Harbour.Lights.S01E02.mkv");
  Full(e2);
  ASSERT_EQ(Text("SELECT type FROM item WHERE guid = ?", {Value(ItemOf(e2))}), "Video");
  standin_->SetFaults(nlohmann::json::object());

  Full(Put("Harbour Lights/Season 1/Harbour.Lights.S01E01.mkv"));
  EXPECT_TRUE(calls_->Copy(calls_->rescrapes).empty()) << "not before the window";
  ASSERT_TRUE(
      testsupport::Eventually([&] { return !calls_->Copy(calls_->rescrapes).empty(); }, std::chrono::seconds(5)));
  const auto reqs = calls_->Copy(calls_->rescrapes);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].ItemGuid, ItemOf(e2));
  EXPECT_EQ(reqs[0].Source, "zelk_id");
  EXPECT_EQ(reqs[0].SourceId, "t-100");
  EXPECT_EQ(reqs[0].Type, "Episode");
  EXPECT_EQ(reqs[0].SeasonNumber, 1);
  EXPECT_EQ(reqs[0].EpisodeNumber, 2);
  EXPECT_TRUE(reqs[0].IsAuto);
}

TEST_F(ScrapeTest, ScrapByFileHashAndPathKeepsAdultOutUnlessAsked) {
  struct Case {
    const char* name;
    bool includeAdult;
    const char* type;  // "" for none
  };
  const std::vector<Case> cases = {
      {"The.Lattice.1999.1080p.mkv", false, "Movie"},
      {"Harbour.Lights.S01E02.mkv", false, "Episode"},
      {"Night.Orchard.2001.mkv", false, ""},
      {"Night.Orchard.2001.mkv", true, "Movie"},
      {"Unknown.mkv", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ScrapByFileHashAndPath("abc", "/x/dir", c.name, "en", {}, c.includeAdult);
    EXPECT_EQ(result ? result->ItemType : "", c.type);
  }
  const auto bodies = NewBodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies.front().find("\"fileName\":\"/x/dir/The.Lattice.1999.1080p.mkv\""), std::string::npos)
      << bodies.front();
}

// A drive file on a WebDAV mount: identified by the drive's content hash
// without a file-hash query, not probed but its subtitles read; a second
// scrape writes the drive's current attributes to its media row.
TEST_F(ScrapeTest, DriveFileByContentHash) {
  const std::string mount = (root_->Path() / "lib" / "1000-1-drive").string();
  auto fid = std::make_shared<std::string>("F1");
  const auto onMount = [mount](const std::string& p) { return p.starts_with(mount + "/") ? mount : std::string(); };
  cloudstorage::Environment drive = cloudstorage::DefaultEnvironment(config::ConfigData{});
  drive.mountPoint = onMount;
  drive.readXattr = [fid](const std::string&, std::string_view, char* buf, std::size_t size) -> ssize_t {
    const std::string json = R"({"mount_path":"/m","fid":")" + *fid +
                             R"(","pick_code":"P","cloud_storage_type":3,"content_hash":"cloudhash-lattice"})";
    std::string b64(4 * ((json.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), reinterpret_cast<const unsigned char*>(json.data()),
                    static_cast<int>(json.size()));
    if (b64.size() > size) return -ERANGE;
    std::copy(b64.begin(), b64.end(), buf);
    return static_cast<ssize_t>(b64.size());
  };
  cloudstorage::BoundCloudStorage cloudStorage(drive);
  env_ = RecordingEnv(onMount);
  const std::string path = Put("1000-1-drive/films/some-name.mkv");

  Full(path);
  EXPECT_EQ(RequestsTo("/search/byThirdPartyHash"), 1u);
  EXPECT_EQ(RequestsTo("/search/item"), 0u);
  EXPECT_EQ(Items(), (Strings{"Movie The Lattice"}));
  const auto row =
      Query("SELECT guid, recognition_status, content_hash, fid FROM item_media WHERE path = ?", {Value(path)}).rows;
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(db::AsText(row[0][1]), "1") << "a content hash is no service identification";
  EXPECT_EQ(db::AsText(row[0][2]), "cloudhash-lattice");
  EXPECT_EQ(db::AsText(row[0][3]), "F1");
  EXPECT_TRUE(calls_->Copy(calls_->probes).empty());
  EXPECT_EQ(calls_->Copy(calls_->subtitleRefreshes), (Strings{db::AsText(row[0][0])}));

  *fid = "F2";
  zelkcache::Delete("cloud_storage_meta:" + path);
  Full(path);
  EXPECT_EQ(Text("SELECT fid FROM item_media WHERE path = ?", {Value(path)}), "F2");
}

// Files scraped at once: two copies of one film (same content) make one movie
// with two files, and the episodes of one season end under one show and one
// season, whatever the order the threads run in.
TEST_F(ScrapeTest, ConcurrencyFilesOfOneTitleScrapedAtOnce) {
  const Strings paths = {
      Put("a/The.Lattice.1999.1080p.mkv", "lattice"),
      Put("b/The Lattice (1999).mkv", "lattice"),
      Put("Harbour Lights/Season 1/Harbour.Lights.S01E01.mkv"),
      Put("Harbour Lights/Season 1/Harbour.Lights.S01E02.mkv"),
  };
  std::vector<std::thread> threads;
  for (const auto& p : paths) threads.emplace_back([&, p] { Full(p); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(ItemOf(paths[0]), ItemOf(paths[1]));
  EXPECT_EQ(Column("SELECT type FROM item ORDER BY type"), (Strings{"Episode", "Episode", "Movie", "Season", "TV"}));
}

}  // namespace
}  // namespace zelk::service
