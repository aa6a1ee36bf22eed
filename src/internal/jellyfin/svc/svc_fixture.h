// Test fixture of this package: a fresh catalogue per test with a server row,
// a genre table and a fixed clock, and helpers that write the rows the
// builders read in a line each.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "internal/cache/item/item.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/jellyfin/svc/caches.h"
#include "internal/jellyfin/svc/genre_table.h"
#include "internal/jellyfin/svc/item_query.h"
#include "internal/manager/manager.h"
#include "internal/pkg/clouditem/clouditem.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/person.h"
#include "internal/storage/play_record.h"
#include "internal/storage/server_row.h"
#include "internal/storage/stream.h"
#include "internal/storage/tag.h"

namespace zelk::svc::testing {

inline constexpr const char* kServerId = "srv0";
// 2023-11-14T22:13:20Z.
inline constexpr std::int64_t kCreated = 1'700'000'000'000;

class SvcTest : public storage::testing::CatalogueTest {
 protected:
  // The catalogue caches and shared reads, as the server's process binds its
  // own.
  mdbcache::BoundCaches libraryCaches_;
  zelk::item::BoundCache itemCache_;
  manager::BoundLoads catalogueLoads_;

  // The metadata service's client state, the test's own.
  std::optional<clouditem::BoundItemService> itemService_;
  // This test's own caches, bound from SetUp to TearDown.
  Caches caches_;
  std::optional<CachesBinding> bound_;

  void SetUp() override {
    CatalogueTest::SetUp();
    clockBinding_.emplace(clock::BindClock(clock_));
    zelkcache::Delete("cache_server_id");
    ASSERT_TRUE(storage::CreateMediaServer({.Guid = kServerId, .Name = "nas", .Lan = "en-US"}).has_value());
    // The genre table: no metadata service, so its fallback file below the
    // root directory of the test's own item service, which keeps no last
    // good table of an earlier test.
    itemService_.emplace(clouditem::ItemServiceOptions{.rootDir = root_.string()});
    std::filesystem::create_directories(root_ / "json" / "tag");
    std::ofstream(root_ / "json" / "tag" / "genres?lan=en-US.json")
        << R"([{"name":"Action","zelk_id":28},{"name":"Drama","zelk_id":18}])";
    zelkcache::Delete("genres-en-US");
    bound_.emplace(caches_);
    Init();
    ClearListOrderCache();
  }
  void TearDown() override {
    // A background read of a list order must end before its clock and
    // database go.
    if (bound_) ClearListOrderCache();
    bound_.reset();
    clockBinding_.reset();
    CatalogueTest::TearDown();
  }

  storage::Item Row(const std::string& guid, const char* type, const std::string& title) {
    storage::Item it;
    it.Guid = guid;
    it.Type = itemtype::ItemType(type);
    it.Title = title;
    it.SortTitle = title;
    it.CreateTime = kCreated;
    it.UpdateTime = kCreated;
    return it;
  }
  void Stream(storage::MediaStream s) { Put(storage::MediaStreamMapping(), {std::move(s)}); }
  void Video(const std::string& guid, const std::string& media, std::int64_t duration,
             const std::string& fps = "24 fps") {
    Stream({.Guid = guid,
            .Title = "Main",
            .MediaGuid = media,
            .CodecName = "h264",
            .CodecType = "video",
            .ColorRange = "SDR",
            .Profile = "High",
            .Width = 1920,
            .Height = 1080,
            .DisplayAspectRatio = "16:9",
            .PixFmt = "yuv420p",
            .Level = "40",
            .Refs = 4,
            .AvgFrameRate = fps,
            .Duration = duration,
            .Bps = 8000000,
            .ResolutionType = "1080P",
            .ColorRangeType = "SDR",
            .BitDepth = 8,
            .ContainerFormat = "matroska"});
  }
  void Subtitle(const std::string& guid, const std::string& media, bool external, std::int64_t updated) {
    Stream({.Guid = guid,
            .Title = guid,
            .MediaGuid = media,
            .CodecName = "subrip",
            .CodecType = "subtitle",
            .Language = "eng",
            .IsExternal = external ? 1 : 0,
            .UpdateTime = updated,
            .FilePath = external ? "/vol1/Movies/" + guid + ".srt" : ""});
  }
  void Play(const std::string& user, const std::string& item, std::int64_t ts, int watched,
            const std::string& media = "") {
    storage::ItemUserPlay p;
    p.UserGuid = user;
    p.ItemGuid = item;
    p.Ts = ts;
    p.Watched = static_cast<std::int8_t>(watched);
    p.Type = "Movie";
    p.MediaGuid = media;
    p.CreateTime = kCreated;
    p.UpdateTime = kCreated;
    ASSERT_TRUE(storage::CreateItemUserPlay(p).has_value());
  }
  void Credit(const std::string& item, const std::string& person, const std::string& name, std::int64_t order) {
    ASSERT_TRUE(storage::CreatePerson({.Guid = person, .Lan = "en", .Name = name}).has_value());
    ASSERT_TRUE(storage::CreateItemPersons(
                    {{.ItemGuid = item, .PersonGuid = person, .Role = "Hero", .Job = "Actor", .Order = order}})
                    .has_value());
  }
  void Genres(const std::string& item, std::vector<std::string> tags) {
    std::vector<storage::ItemTag> rows;
    for (auto& t : tags) rows.push_back({.ItemGuid = item, .Tag = std::move(t), .Type = tagtype::Genre});
    ASSERT_TRUE(storage::CreateItemTags(rows).has_value());
  }

  clock::FakeClock clock_{clock::TimePoint(std::chrono::seconds(1'750'000'000))};
  // Has the code that reads the time deep down read clock_.
  std::optional<clock::ClockBinding> clockBinding_;
};

}  // namespace zelk::svc::testing
