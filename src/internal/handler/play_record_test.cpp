// Progress reports, hiding and watched marks with their roll-up, on a tiny
// show: season 1 holds e1 and e2, season 2 holds e3.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "infra/zelkhttp/client.h"
#include "internal/handler/play.h"
#include "internal/handler/play_test_fixture.h"
#include "internal/manager/manager.h"
#include "internal/pkg/cloudstorage/cloudstorage.h"
#include "internal/pkg/cloudstorage/directlink_cache.h"
#include "internal/storage/server_row.h"

namespace zelk::handler {
namespace {

using testing::kAdmin;
using testing::kOutsider;

// Runs the play handlers against a catalogue in the test database, then reads the item_user_play
// rows back with SQL. PlayRecordTest sends reports, marks and hide requests through the functions
// the server uses and compares each row as a short "watched/ts/visible" string.
// DirectLinkRenewalTest puts a fake clock, a counting drive and a bound link cache under
// PlayRecord, so a link can be aged at will and the requests to the drive counted. Both fixtures
// set up their rows before a test starts, and the concurrent tests join their threads before they
// look at the outcome.
class PlayRecordTest : public testing::PlayCatalogueTest {
 protected:
  void SetUp() override {
    PlayCatalogueTest::SetUp();
    AddPlayItem("tv", "TV");
    AddPlayItem("s1", "Season", "tv", 1);
    AddPlayItem("s2", "Season", "tv", 2);
    AddPlayable("e1", "Episode", "s1", 1, 1);
    AddPlayable("e2", "Episode", "s1", 1, 2);
    AddPlayable("e3", "Episode", "s2", 2, 1);
  }

  // PlayRecord refuses a report without a known media row, so the request names "m-" plus the
  // item. Marks and hiding need only the item and use Req directly.
  static model::ItemPlayReq Report(const std::string& item, std::int64_t ts) {
    model::ItemPlayReq r = Req(kAdmin, item, "m-" + item);
    r.Ts = ts;
    r.AudioGuid = "a-" + item;
    return r;
  }
  // "watched/ts/visible" of the user's record, "none" without one.
  std::string State(const std::string& item, const std::string& user = kAdmin) {
    // A missing row has to read differently from a cleared one: "none" means no record, "0/0/1" a
    // record that is unwatched, at the start and visible.
    auto rows = Query("SELECT watched, ts, visible FROM item_user_play WHERE user_guid = ? AND item_guid = ?",
                      {db::Value(user), db::Value(item)});
    if (rows.rows.empty()) return "none";
    const auto& r = rows.rows.front();
    return std::to_string(db::AsInt(r[0])) + "/" + std::to_string(db::AsInt(r[1])) + "/" +
           std::to_string(db::AsInt(r[2]));
  }
  // Show, season 1, season 2, in that order: "none 1/0/1 none" means only season 1 is marked.
  std::string Marks() { return State("tv") + " " + State("s1") + " " + State("s2"); }
};

TEST_F(PlayRecordTest, ProgressReportsUpdateTheCallersRecord) {
  // No record exists yet, so this report takes the creating branch; the later ones on e1 update
  // the same row.
  auto first = PlayRecord(Report("e1", 120)).ToJson();
  EXPECT_EQ(first.dump(), R"({"msg":"","code":0,"data":true})");
  EXPECT_EQ(State("e1"), "0/120/1");
  EXPECT_EQ(Scalar("SELECT direct_link_audio_index FROM item_user_play WHERE item_guid = 'e1'"), -1)
      << "a report without an audio index stores -1";
  EXPECT_EQ(Text("SELECT type FROM item_user_play WHERE item_guid = 'e1'"), "Episode");

  auto withIndex = Report("e1", 130);
  withIndex.DirectLinkAudioIndex = 2;
  PlayRecord(withIndex);
  EXPECT_EQ(Scalar("SELECT direct_link_audio_index FROM item_user_play WHERE item_guid = 'e1'"), 2);
  // An update overwrites the stored index instead of keeping it, so the 2 from the report before
  // must not survive.
  PlayRecord(Report("e1", 140));
  EXPECT_EQ(Scalar("SELECT direct_link_audio_index FROM item_user_play WHERE item_guid = 'e1'"), -1)
      << "null again is stored as none";

  // A watched item: position 0 changes nothing, a position above 0 resumes it.
  WatchedItem(Req(kAdmin, "e2"));
  // The steps below only mean something on a watched record, hence the assert.
  ASSERT_EQ(State("e2"), "1/0/1");
  // PlayRecord returns early for a watched record and position 0. Without that, a player reporting
  // 0 would clear the mark, because an update sets watched to 0.
  auto zero = PlayRecord(Report("e2", 0)).ToJson();
  EXPECT_EQ(zero["data"], "play record ts is not updated");
  EXPECT_EQ(State("e2"), "1/0/1");
  PlayRecord(Report("e2", 300));
  EXPECT_EQ(State("e2"), "0/300/1");
  // Three reports on e1 make one insert and two updates.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item_user_play WHERE item_guid = 'e1'"), 1) << "one record per user and item";
}

TEST_F(PlayRecordTest, BadReportsAndStrangersAreRefused) {
  struct Case {
    const char* name;
    model::ItemPlayReq req;
    std::int64_t code;
  };
  // The media row exists, so this report gets past the parameter checks and is refused by the
  // access check, with -5 instead of -1.
  auto stranger = Report("e1", 10);
  stranger.UserGuid = kOutsider;
  auto noItem = Report("e1", 10);
  noItem.ItemGuid.clear();
  auto noMedia = Report("e1", 10);
  noMedia.MediaGuid.clear();
  auto unknownMedia = Report("e1", 10);
  unknownMedia.MediaGuid = "m-unknown";
  const Case cases[] = {{"no item", noItem, -1},
                        {"no media", noMedia, -1},
                        {"unknown media", unknownMedia, -1},
                        {"no access", stranger, -5}};
  for (const auto& c : cases) {
    EXPECT_EQ(PlayRecord(c.req).Code, c.code) << c.name;
  }
  // The refusals come before the row lock and the write, so no record may be left behind.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item_user_play"), 0);

  // The three handlers share one signature and test for an empty item before access, so the admin
  // gets -1 for "" while the outsider gets -5 for a real item.
  for (auto op : {&WatchedItem, &CancelWatchedItem, &SetPlayRecordUnVisible}) {
    EXPECT_EQ(op(Req(kOutsider, "e1")).Code, -5);
    EXPECT_EQ(op(Req(kAdmin, "")).Code, -1);
  }
  // Both marks look the item up before they check access, which is why an unknown guid answers -6
  // and not -5.
  EXPECT_EQ(WatchedItem(Req(kAdmin, "nothing")).Code, -6);
  EXPECT_EQ(CancelWatchedItem(Req(kAdmin, "nothing")).Code, -6);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM item_user_play"), 0);
}

// A watched mark the database refused is answered as a failure, not as
// made, whether the record was to be created or changed.
TEST_F(PlayRecordTest, WatchedMarksThatWereNotStoredAnswerTheFailure) {
  // Must be stored before the triggers exist, as they would refuse this insert too.
  PlayRecord(Report("e2", 300));
  // RAISE(ABORT) undoes the statement and returns an error. One trigger covers a mark that creates
  // a record, the other a mark that changes one.
  Exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON item_user_play BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  Exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON item_user_play BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  struct Case {
    const char* name;
    model::Result (*op)(const model::ItemPlayReq&);
    const char* item;
  } cases[] = {
      {"watched, no record yet", &WatchedItem, "e1"},
      {"watched, record there", &WatchedItem, "e2"},
      {"unwatched", &CancelWatchedItem, "e2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.op(Req(kAdmin, c.item)).Code, -4) << c.name;
  }
  // A refused mark leaves the rows as they were: e1 still has none, and e2 keeps position 300.
  EXPECT_EQ(State("e1"), "none");
  EXPECT_EQ(State("e2"), "0/300/1");
  Exec("DROP TRIGGER refuse_insert");
  Exec("DROP TRIGGER refuse_update");
  // With the triggers gone the same mark succeeds, which also shows that the failed attempt let go
  // of the row lock.
  EXPECT_EQ(WatchedItem(Req(kAdmin, "e1")).Code, 0);
  EXPECT_EQ(State("e1"), "1/0/1");
}

TEST_F(PlayRecordTest, WatchedMarksRollUpToSeasonAndShowAndDownToChildren) {
  // Marking the last unwatched episode of a season marks the season; the
  // show follows once every season is watched.
  WatchedItem(Req(kAdmin, "e1"));
  // e2 is unwatched, so season 1 is set to 0, and clearing a mark creates no record where there
  // was none.
  EXPECT_EQ(Marks(), "none none none");
  WatchedItem(Req(kAdmin, "e2"));
  // e1 and e2 are both watched, so season 1 gets a record. The show stays without one because
  // season 2 is not watched.
  EXPECT_EQ(Marks(), "none 1/0/1 none");
  WatchedItem(Req(kAdmin, "e3"));
  // e3 is the only episode of season 2, so one mark completes the season and, with it, the show.
  EXPECT_EQ(Marks(), "1/0/1 1/0/1 1/0/1");

  // Unmarking one episode unmarks its season and the show, not the other season.
  CancelWatchedItem(Req(kAdmin, "e1"));
  EXPECT_EQ(State("e1"), "0/0/1");
  // The season and the show already have records, so they go to 0/0/1 rather than back to none.
  EXPECT_EQ(Marks(), "0/0/1 0/0/1 1/0/1");

  // Marking the show marks every season and episode, records created as needed.
  Exec("DELETE FROM item_user_play");
  // The show has no parent, so the mark only goes down. WatchedItem waits for the jobs of both
  // seasons, so the rows can be read as soon as it returns.
  WatchedItem(Req(kAdmin, "tv"));
  for (const char* item : {"tv", "s1", "s2", "e1", "e2", "e3"}) EXPECT_EQ(State(item), "1/0/1") << item;
  // A season in the middle goes both ways: down to e1 and e2, and up to the show, which now has an
  // unwatched child. Season 2 and e3 are not on that path.
  CancelWatchedItem(Req(kAdmin, "s1"));
  EXPECT_EQ(State("e1") + " " + State("e2") + " " + State("tv"), "0/0/1 0/0/1 0/0/1");
  EXPECT_EQ(State("e3"), "1/0/1");
}

TEST_F(PlayRecordTest, WatchedMarkRestartsThePosition) {
  PlayRecord(Report("e1", 500));
  // A record exists, so this mark updates it and sets position 500 back to 0.
  WatchedItem(Req(kAdmin, "e1"));
  EXPECT_EQ(State("e1"), "1/0/1");
  auto fresh = Req(kAdmin, "e2");
  fresh.Ts = 77;  // a mark is no progress report
  // Here the mark creates the record. WatchedItem zeroes the position in its copy of the request,
  // so 77 is not stored.
  WatchedItem(fresh);
  EXPECT_EQ(State("e2"), "1/0/1");
}

TEST_F(PlayRecordTest, HidingHidesTheSeasonUntilTheNextReport) {
  for (const char* item : {"e1", "e2", "e3"}) PlayRecord(Report(item, 60));
  // Hiding one episode covers its playable siblings: e1 and e2 go, e3 in season 2 stays visible.
  // Positions are kept.
  EXPECT_EQ(SetPlayRecordUnVisible(Req(kAdmin, "e1")).Code, 0);
  EXPECT_EQ(State("e1") + " " + State("e2") + " " + State("e3"), "0/60/0 0/60/0 0/60/1");
  // A report makes its own record visible again.
  PlayRecord(Report("e2", 61));
  EXPECT_EQ(State("e2"), "0/61/1");
}

TEST_F(PlayRecordTest, RowLockIsSharedPerUserAndItem) {
  auto a = getRowLock("u-i");
  // Compares the pointers: two callers with one key must get the same mutex, or two first reports
  // could both find no record and both insert one.
  EXPECT_EQ(a, getRowLock("u-i"));
  EXPECT_NE(a, getRowLock("u-j"));
}

// Reports of two users on one item, several at once from each: each user
// ends with exactly one record holding only that user's values.
TEST_F(PlayRecordTest, ConcurrencyTwoUsersReportsNeverMix) {
  AddUser("bob", 1);
  constexpr int kThreads = 4;
  constexpr int kReports = 25;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (const std::string user : {kAdmin, "bob"}) {
    for (int t = 0; t < kThreads; ++t) {
      // The user and t are copied because the loop moves on while the thread runs; go is shared by
      // reference as the starting signal.
      threads.emplace_back([&, user, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 1; i <= kReports; ++i) {
          model::ItemPlayReq r = Req(user, "e1", "m-e1");
          // Admin positions end at 3 * 100 + 25 = 325 and bob's start at 10001, so a stored
          // position tells whose report wrote it.
          r.Ts = (user == "bob" ? 10000 : 0) + t * 100 + i;
          r.AudioGuid = "audio-of-" + user;
          r.Resolution = user;
          EXPECT_EQ(PlayRecord(r).Code, 0);
        }
      });
    }
  }
  go = true;
  for (auto& t : threads) t.join();
  for (const std::string user : {kAdmin, "bob"}) {
    auto rows = Query("SELECT ts, audio_guid, resolution FROM item_user_play WHERE user_guid = ? AND item_guid = 'e1'",
                      {db::Value(user)});
    ASSERT_EQ(rows.rows.size(), 1u) << user;
    const auto& r = rows.rows.front();
    EXPECT_EQ(db::AsText(r[1]), "audio-of-" + user);
    EXPECT_EQ(db::AsText(r[2]), user);
    // Which report lands last is open, so only the range is checked, not an exact position.
    EXPECT_EQ(db::AsInt(r[0]) >= 10000, user == "bob") << db::AsInt(r[0]);
  }
}

// The cloud-drive service answering every direct-link request with a new URL.
class CountingDrive final : public zelkhttp::Transport {
 public:
  Expected<zelkhttp::Response> RoundTrip(zelkhttp::Request&) override {
    // The number of the call goes into the URL, so the cached link shows which request produced
    // it.
    const int n = ++calls;
    return zelkhttp::Response{200, "application/json",
                              R"({"code":0,"data":{"file_link":{"url":"https://drive/renewed-)" + std::to_string(n) +
                                  R"(","part_size":0,"header":{"Cookie":["c=1"]}}}})"};
  }
  std::atomic<int> calls{0};
};

class DirectLinkRenewalTest : public testing::PlayCatalogueTest {
 protected:
  void SetUp() override {
    PlayCatalogueTest::SetUp();
    // The clock is shared by the tests of this fixture and ReportAtOnce moves it forward, so each
    // test sets it to the present again.
    clock_.Set(std::chrono::system_clock::now());
    clockBinding_.emplace(clock::BindClock(clock_));
    cloudstorage::Environment e;
    e.mountPoint = [](const std::string&) { return std::string("/vol02/1000-1-abc"); };
    e.readXattr = [](const std::string&, std::string_view, char*, std::size_t) -> ssize_t { return -ENODATA; };
    e.service = drive_;
    cloudStorage_.emplace(std::move(e));
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = "nas"}));
    // Direct links for every user.
    ASSERT_TRUE(manager::server::Update(
        storage::MediaServer{.Guid = "srv", .Name = "nas", .DirectLinkEnable = 1, .DirectLinkAllowedLevel = 1}));
    // Each test gets its own media guid, file id and link, so an entry or lock named by an earlier
    // test is not met again.
    static std::atomic<int> n{0};
    id_ = std::to_string(++n);
    AddPlayItem("cloud", "Movie");
    Put(storage::ItemMediaMapping(), {storage::ItemMedia{.Guid = "m-cloud-" + id_,
                                                         .ItemGuid = "cloud",
                                                         .Path = "/vol02/1000-1-abc/drive/a.mkv",
                                                         .Size = 10,
                                                         .Type = 1,
                                                         .CloudStorageType = 4,
                                                         .MountPath = "/vol02/1000-1-abc",
                                                         .Fid = "F" + id_,
                                                         .PickCode = "pc"}});
  }
  // Undoes the bindings in the reverse order of SetUp, before the base class cleans up.
  void TearDown() override {
    cloudStorage_.reset();
    clockBinding_.reset();
    PlayCatalogueTest::TearDown();
  }

  // Reports from several players at once on the link, whose entry has `left` of its two hours.
  std::string ReportAtOnce(std::chrono::seconds left) {
    const std::string link = "/media/renew-" + id_ + "/index.m3u8";
    auto& cache = directLinks_.Get();
    cache.Set(link, "https://drive/first", "Cookie: c=0\r\n", "/vol02/1000-1-abc/drive/a.mkv", std::chrono::hours(2));
    // The entry must be stored before the clock moves. With 90 seconds left the clock advances
    // 1:58:30, which puts the link inside the 120 seconds in which a report renews it.
    clock_.Advance(std::chrono::hours(2) - left);
    std::vector<std::thread> players;
    for (int i = 0; i < 6; ++i) {
      players.emplace_back([&] {
        model::ItemPlayReq r = Req(kAdmin, "cloud", "m-cloud-" + id_);
        r.Ts = 10;
        r.PlayLink = "/v" + link;
        EXPECT_EQ(PlayRecord(r).Code, 0);
      });
    }
    // Renewal happens inside PlayRecord, so after the joins the cache holds the final URL.
    for (auto& p : players) p.join();
    auto entry = cache.Get(link);
    return entry ? entry->URL : "gone";
  }

  // Never destroyed: the keep-alive calls that reports start may still read the time.
  static inline clock::FakeClock& clock_ = *new clock::FakeClock(clock::TimePoint(std::chrono::seconds(1)));
  // Has the code that reads the time deep down read clock_.
  std::optional<clock::ClockBinding> clockBinding_;
  std::shared_ptr<CountingDrive> drive_ = std::make_shared<CountingDrive>();
  std::string id_;
  // The cloud-drive access of this test, on its environment.
  std::optional<cloudstorage::BoundCloudStorage> cloudStorage_;
  cloudstorage::BoundDirectLinkCache directLinks_{cloudstorage::DirectLinkCache::Options{}};
};

TEST_F(DirectLinkRenewalTest, ALinkAboutToExpireIsRenewedOnceForConcurrentReports) {
  // One report takes the renewal lock and asks the drive. The others fail to get the lock, or find
  // two fresh hours on the entry, and go on without asking.
  EXPECT_EQ(ReportAtOnce(std::chrono::seconds(90)), "https://drive/renewed-1");
  EXPECT_EQ(drive_->calls.load(), 1);
}

TEST_F(DirectLinkRenewalTest, ALinkWithTimeLeftIsNotRenewed) {
  // 300 seconds are left, more than the 120 limit, so the reports return before the lock and the
  // drive.
  EXPECT_EQ(ReportAtOnce(std::chrono::minutes(5)), "https://drive/first");
  EXPECT_EQ(drive_->calls.load(), 0);
}

}  // namespace
}  // namespace zelk::handler
