#include "internal/manager/manager.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/user.h"
#include "support/media_files.h"
#include "support/standin.h"

namespace zelk::manager {
namespace {

using namespace std::chrono_literals;

class ManagerTest : public storage::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    clockBinding_.emplace(clock::BindClock(clock_));
    ForgetCached();
    UseMediaSocket(root_ / "no-media-service.sock");
  }
  // Undoes SetUp in reverse, with the cache cleared while the bindings still stand. The
  // concurrency tests have already reset the clock binding; resetting an empty optional again does
  // nothing.
  void TearDown() override {
    ForgetCached();
    clockBinding_.reset();
    endpoint_.reset();
    CatalogueTest::TearDown();
  }
  // Only these two media guids are cleared, so a test that reads another one has to add it here or
  // its cached row can reach a later test.
  void ForgetCached() {
    for (const char* key : {kServerInfoKey, kInitializedKey}) zelkcache::Delete(key);
    for (const char* guid : {"m1", "missing"}) zelkcache::Delete(media::CacheKey(guid));
  }
  // The old endpoint is unbound before the new one is bound, so the two never nest.
  void UseMediaSocket(const std::filesystem::path& socket) {
    endpoint_.reset();
    endpoint_.emplace(mediasrv::EndpointSettings{.streamSocket = socket.string()});
  }
  // A failed ASSERT in a helper returns from the helper only; the calling test is marked failed
  // but runs on.
  void Server(const std::string& name, const std::string& metaDir = "") {
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv", .Name = name, .MetaDir = metaDir, .DirectLinkEnable = 1}));
  }

  // Declared before clockBinding_, so it is destroyed after the binding that refers to it.
  clock::FakeClock clock_;
  // The shared reads and save locks, as the process binds its own.
  std::optional<BoundLoads> loads_{std::in_place};
  // Has the code that reads the time deep down read clock_.
  std::optional<clock::ClockBinding> clockBinding_;
  // Where the media service listens, bound for the transport.
  std::optional<mediasrv::BoundEndpoint> endpoint_;
};

TEST_F(ManagerTest, InitializedOnlyWithAnAdministratorAndTheServerRow) {
  EXPECT_FALSE(IsSysInitialized());
  Server("nas");
  EXPECT_FALSE(IsSysInitialized());  // nothing cached while not set up
  Exec("INSERT INTO user (guid, username, is_admin, status) VALUES ('admin', 'admin', 1, 1)");
  std::optional<storage::MediaServer> row = IsSysInitialized();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Name, "nas");
  // The row is removed by SQL, which leaves the cache key alone; the next call can only answer
  // from the cache.
  Exec("DELETE FROM media_server");
  EXPECT_TRUE(IsSysInitialized());  // cached
  // 301 s have passed against a lifetime of 300 s, so the call goes back to the database and finds
  // no server row.
  clock_.Advance(kInitializedLifetime + 1s);
  EXPECT_FALSE(IsSysInitialized());
}

TEST_F(ManagerTest, MediaRowCachedAndAMissingOneNot) {
  Expected<storage::ItemMedia> missing = media::GetByMediaGuid("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error(zelkerror::NotFound));
  AddMedia("missing", "item", "/v/late.mkv");
  EXPECT_TRUE(media::GetByMediaGuid("missing"));  // the miss was not remembered

  AddMedia("m1", "item", "/v/a.mkv");
  ASSERT_EQ(media::GetByMediaGuid("m1")->Path, "/v/a.mkv");
  // Plain SQL goes around the manager, so nothing deletes the cached row and the old path is
  // answered until 60 s have passed.
  Exec("UPDATE item_media SET path = '/v/b.mkv' WHERE guid = 'm1'");
  EXPECT_EQ(media::GetByMediaGuid("m1")->Path, "/v/a.mkv");
  clock_.Advance(kMediaLifetime + 1s);
  EXPECT_EQ(media::GetByMediaGuid("m1")->Path, "/v/b.mkv");
}

TEST_F(ManagerTest, CloudStorageUpdateIsSeenAtOnce) {
  AddMedia("m1", "item", "/vol02/d/a.mkv");
  // Puts the row in the cache, so that the update has a stale copy to drop.
  ASSERT_TRUE(media::GetByMediaGuid("m1"));
  // Only the presence of the play path's key is checked below, so a string can stand where the row
  // would be.
  zelkcache::Set("ItemMedia-m1", std::string("play copy"));
  ASSERT_TRUE(media::UpdateCloudStorageInfo("m1", {.MountPath = "/vol02/d",
                                                   .Fid = "f",
                                                   .PickCode = "p",
                                                   .CloudStorageType = 2,
                                                   .ContentHash = "c",
                                                   .PathInDav = ""}));
  Expected<storage::ItemMedia> row = media::GetByMediaGuid("m1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Fid, "f");
  EXPECT_EQ(row->PickCode, "p");
  EXPECT_EQ(row->CloudStorageType, 2);
  EXPECT_FALSE(zelkcache::Has("ItemMedia-m1"));

  ASSERT_TRUE(media::UpdateCloudStorageInfo("m1", {}));  // an empty record clears
  EXPECT_EQ(media::GetByMediaGuid("m1")->Fid, "");
}

TEST_F(ManagerTest, ServerInfoWithoutTheMediaServiceIsCachedWithDefaults) {
  // The failure is returned before anything is cached; otherwise the read after Server() would
  // still answer Uninitialized.
  Expected<MediaServerInfo> none = server::Get();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Error(zelkerror::Uninitialized));

  Server("nas", "/vol2/meta");
  Expected<MediaServerInfo> info = server::Get();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Name, "nas");
  EXPECT_EQ(info->GpuAcc, 0);
  EXPECT_EQ(info->GpuPrefer, 0);
  EXPECT_EQ(info->CpuAllowDecoding, 0);
  EXPECT_EQ(info->MediasrvCacheDir, "");
  // Taken from the "vol2" in the meta directory's path, without the media service.
  EXPECT_EQ(info->MetaDirVolIndex, 2);
  EXPECT_EQ(info->DirectLinkEnable, 1);

  Exec("UPDATE media_server SET name = 'renamed'");
  // At 179 s the old name is still answered; the 2 s added below make 181 s, past the lifetime of
  // 180 s.
  clock_.Advance(kServerInfoLifetime - 1s);
  EXPECT_EQ(server::Get()->Name, "nas");
  clock_.Advance(2s);
  EXPECT_EQ(server::Get()->Name, "renamed");
}

TEST_F(ManagerTest, ServerUpdateDropsTheCachedInformation) {
  EXPECT_EQ(server::Update(std::nullopt).error(), Error(zelkerror::InvalidParams));
  Server("nas");
  ASSERT_EQ(server::Get()->Name, "nas");
  // Starts from the stored row, so that the update changes the name and keeps the other fields.
  storage::MediaServer row = *storage::GetMediaServer();
  row.Name = "renamed";
  ASSERT_TRUE(server::Update(row));
  // The clock has not moved, so the new name shows that the update deleted the key.
  EXPECT_EQ(server::Get()->Name, "renamed");
}

TEST_F(ManagerTest, ServerInfoTakesTheMediaServiceAnswers) {
  const nlohmann::json answers = {{"media.getCacheDir", {{"cacheDir", "/vol3/cache"}}},
                                  {"media.cpuInfo", {{"cpu", {{"allowDecoding", false}}}}}};
  // Reached where the transport looks, whatever platform root an earlier test
  // of the process chose.
  testsupport::MediaServiceStandin media(nlohmann::json{{"mediasrv", {{"tcp", false}, {"answers", answers}}}},
                                         "manager");
  UseMediaSocket(media.SocketSetting());
  Server("nas");
  Expected<MediaServerInfo> info = server::Get();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->GpuAcc, 1);
  EXPECT_EQ(info->GpuPrefer, 1);
  // A refusal is 2, which keeps it apart from 0, the value left when the service does not answer.
  EXPECT_EQ(info->CpuAllowDecoding, 2);
  EXPECT_EQ(info->MediasrvCacheDir, "/vol3/cache");
  EXPECT_EQ(info->MediasrvCacheVolIndex, 3);
  // The server row has no meta directory, so no volume is looked up and the default stays.
  EXPECT_EQ(info->MetaDirVolIndex, 0);
}

TEST_F(ManagerTest, ShowSaveIsPerLanguageAndSeasonSaveIsNot) {
  AddItem({.Guid = "show-en", .ZelkId = "z", .Type = itemtype::TV, .Lan = "en"}, "lib");
  AddItem({.Guid = "season-en", .ZelkId = "z", .Type = itemtype::Season, .Lan = "en", .SeasonNumber = 1}, "lib");

  // The language matches the stored show, so the lookup answers it and the item with guid "new" is
  // not inserted.
  std::optional<storage::Item> same = scrap::SaveTvItem("lib", "z", {.Guid = "new", .Type = itemtype::TV, .Lan = "en"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Guid, "show-en");

  // The same zelk id in another language misses the lookup, so this show is inserted as a second
  // row.
  std::optional<storage::Item> other =
      scrap::SaveTvItem("lib", "z", {.Guid = "show-zh", .ZelkId = "z", .Type = itemtype::TV, .Lan = "zh-CN"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Guid, "show-zh");
  EXPECT_TRUE(storage::GetItem("show-zh"));

  // The season differs in language only, and the stored English one is answered instead of an
  // insert.
  std::optional<storage::Item> season = scrap::SaveSeasonItem(
      "lib", "z", {.Guid = "season-zh", .ZelkId = "z", .Type = itemtype::Season, .Lan = "zh-CN", .SeasonNumber = 1});
  ASSERT_TRUE(season);
  EXPECT_EQ(season->Guid, "season-en");
  EXPECT_FALSE(storage::GetItem("season-zh"));

  // A failed insert (the guid is taken) answers none.
  EXPECT_FALSE(scrap::SaveSeasonItem(
      "lib", "z", {.Guid = "show-en", .ZelkId = "z", .Type = itemtype::Season, .Lan = "en", .SeasonNumber = 2}));
}

// Without the process's loads each read is its own, with the same answers;
// a save, which only they keep from inserting a row twice, is refused.
TEST_F(ManagerTest, WithoutLoadsReadsAnswerAndSavesAreRefused) {
  // Destroying the loads also ends their binding, so the functions find none bound from here on.
  loads_.reset();
  Server("nas");
  Expected<MediaServerInfo> info = server::Get();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Name, "nas");
  EXPECT_EQ(media::GetByMediaGuid("missing").error(), Error(zelkerror::NotFound));
  EXPECT_FALSE(scrap::SaveTvItem("lib", "z", {.Guid = "show", .ZelkId = "z", .Type = itemtype::TV, .Lan = "en"}));
  EXPECT_FALSE(scrap::SaveSeasonItem(
      "lib", "z", {.Guid = "season", .ZelkId = "z", .Type = itemtype::Season, .Lan = "en", .SeasonNumber = 1}));
  // The saves stop before any lookup or insert, so neither row exists.
  EXPECT_FALSE(storage::GetItem("show"));
  EXPECT_FALSE(storage::GetItem("season"));
}

// Requests that arrive while the information is being built share that build:
// the media service is asked once.
TEST_F(ManagerTest, ConcurrencyServerInfoIsBuiltOnce) {
  // Ends the fake clock's binding, so the threads below do not depend on a clock that stands
  // still.
  clockBinding_.reset();
  testsupport::MediaServiceStandin media(nlohmann::json{{"mediasrv", {{"tcp", false}}}}, "manager");
  testing::Standin& standin = media.Standin();
  // The delay holds the first build open while the other readers arrive. A reader that comes later
  // still finds the cached value, so the count stays at one either way.
  standin.SetFaults({{"mediasrv.media.gpuInfo", {{"delay_s", 0.3}}}});
  UseMediaSocket(media.SocketSetting());
  Server("nas");
  constexpr int kReaders = 10;
  // GpuAcc is 0 or 1, so a slot left at -1 marks a reader that got no answer. Each thread writes
  // its own slot and needs no lock.
  std::vector<std::int64_t> gpu(kReaders, -1);
  {
    // The jthreads join when this block ends, so the results are complete before they are
    // compared.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kReaders; ++i) {
      threads.emplace_back([&, i] {
        if (auto info = server::Get()) gpu[i] = info->GpuAcc;
      });
    }
  }
  EXPECT_EQ(gpu, std::vector<std::int64_t>(kReaders, 1));
  int asked = 0;
  // The journal also holds the CPU and cache directory requests of the same build, so only those
  // naming the GPU method are counted.
  for (const nlohmann::json& request : standin.JournalWhere("service", "mediasrv")) {
    if (request.dump().find("media.gpuInfo") != std::string::npos) ++asked;
  }
  EXPECT_EQ(asked, 1);
}

// Callers store the library link after the save returns; saves running in
// that window must still find the one row.
TEST_F(ManagerTest, ConcurrencySavesOfOneShowInsertOneRow) {
  clockBinding_.reset();
  constexpr int kSavers = 16;
  std::vector<std::string> answered(kSavers);
  std::vector<std::string> seasons(kSavers);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kSavers; ++i) {
      threads.emplace_back([&, i] {
        const std::string n = std::to_string(i);
        // Each thread offers a guid of its own, and no thread stores a library link. The lookup
        // therefore keeps missing, and later saves find the first row through the remembered item.
        if (auto show = scrap::SaveTvItem("lib", "z9",
                                          {.Guid = "show" + n, .ZelkId = "z9", .Type = itemtype::TV, .Lan = "en"})) {
          answered[i] = show->Guid;
        }
        if (auto season = scrap::SaveSeasonItem(
                "lib", "z9",
                {.Guid = "season" + n, .ZelkId = "z9", .Type = itemtype::Season, .Lan = "en", .SeasonNumber = 1})) {
          seasons[i] = season->Guid;
        }
      });
    }
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE zelk_id = 'z9' AND type = 'TV'"), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE zelk_id = 'z9' AND type = 'Season'"), 1);
  // Which thread inserts first is not fixed, so the first slot serves as the reference for the
  // others.
  for (int i = 0; i < kSavers; ++i) {
    EXPECT_EQ(answered[i], answered[0]);
    EXPECT_EQ(seasons[i], seasons[0]);
  }
  // ForgetCached does not cover the remembered items. These keys must follow the format the saves
  // build; the season's has no language but ends in the season number.
  zelkcache::Delete("scrap_saved_tv_lib_z9_en");
  zelkcache::Delete("scrap_saved_season_lib_z9_1");
}

}  // namespace
}  // namespace zelk::manager
