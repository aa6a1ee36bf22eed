// A small catalogue for the play tests: one library, users, items with
// media files and streams, and play records, each written in a line.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/cache/item/item.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/manager/manager.h"
#include "internal/model/play.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/media_file.h"
#include "internal/storage/play_record.h"
#include "internal/storage/stream.h"
#include "internal/storage/user.h"
#include "internal/storage/user_right.h"

namespace zelk::handler::testing {

// The guid of the one library that AddPlayItem puts its items in.
inline constexpr char kLibrary[] = "lib";
inline constexpr char kAdmin[] = "admin";
inline constexpr char kOutsider[] = "outsider";  // may see no library

// Base of the play tests. Its helpers write rows straight to storage, and rows refer to each other
// only by the guid strings a test passes, so a mistyped guid shows up as a missing result rather
// than as an error here.
class PlayCatalogueTest : public storage::testing::CatalogueTest {
 protected:
  // The catalogue caches and shared reads, as the server's process binds its
  // own.
  mdbcache::BoundCaches libraryCaches_;
  // As members, these bindings exist before SetUp writes its first row and last until after
  // TearDown, so every step of a test runs with them in place.
  item::BoundCache itemCache_;
  manager::BoundLoads catalogueLoads_;

  // The base goes first because adding the users already writes to storage. An overriding SetUp in
  // a derived test has to call this one, or both users are missing.
  void SetUp() override {
    CatalogueTest::SetUp();
    AddUser(kAdmin, 1);
    AddUser(kOutsider, 0);
  }

  // The guid doubles as the user name. A failed ASSERT_TRUE leaves only this helper: the test is
  // marked as failed, but its body goes on.
  void AddUser(const std::string& guid, std::int64_t admin, const std::string& lan = "") {
    ASSERT_TRUE(storage::CreateUser(storage::User{
        .Guid = guid, .Username = guid, .Lan = lan, .IsAdmin = admin, .MediaPermission = 0, .Status = 1}));
  }

  // An item of the library; seasons and episodes carry their numbers.
  void AddPlayItem(const std::string& guid, const char* type, const std::string& parent = "", std::int64_t season = 0,
                   std::int64_t episode = 0, std::int64_t createTime = 0) {
    // The title is the guid, so a test can recognise an item by either. An empty parent makes an
    // item without one.
    AddItem(storage::Item{.Guid = guid,
                          .Type = itemtype::ItemType(type),
                          .Title = guid,
                          .ParentGuid = parent,
                          .SeasonNumber = season,
                          .EpisodeNumber = episode,
                          .CreateTime = createTime},
            kLibrary);
  }

  // A media file of the item; `createTime` orders an item's files (newest first).
  void AddMediaFile(const std::string& guid, const std::string& item, const std::string& path,
                    std::int64_t createTime = 1) {
    // Files added without a time all get 1, so a test that depends on their order has to pass
    // different times.
    Put(storage::ItemMediaMapping(),
        {storage::ItemMedia{.Guid = guid, .ItemGuid = item, .Path = path, .Type = 1, .CreateTime = createTime}});
  }

  // Tests fill this by position, so a new field belongs at the end: one inserted earlier would
  // shift the values of existing rows or stop them compiling.
  struct StreamRow {
    std::string guid, media, type;
    std::int64_t index = 0;
    std::string language{};
    std::int64_t isDefault = 0;
    std::int64_t isExternal = 0;
    // Left empty, it is stored as "x", so a stream always has some codec name.
    std::string codec{};
    std::int64_t duration = 0;
  };
  void AddStreams(std::initializer_list<StreamRow> rows) {
    std::vector<storage::MediaStream> out;
    for (const auto& r : rows) {
      out.push_back(storage::MediaStream{.Guid = r.guid,
                                         .Title = r.guid,
                                         .MediaGuid = r.media,
                                         .CodecName = r.codec.empty() ? "x" : r.codec,
                                         .CodecType = r.type,
                                         .Index = r.index,
                                         .Duration = r.duration,
                                         .IsDefault = r.isDefault,
                                         .Language = r.language,
                                         .IsExternal = r.isExternal});
    }
    // The whole list is written in a single call, after every row has been converted.
    Put(storage::MediaStreamMapping(), std::move(out));
  }
  // A playable episode or video: one media file with a video and an audio stream.
  void AddPlayable(const std::string& guid, const char* type, const std::string& parent, std::int64_t season = 0,
                   std::int64_t episode = 0, std::int64_t createTime = 0) {
    // The other guids derive from this one: "e1" gives the file m-e1 at /lib/e1.mkv with the
    // streams v-e1 and a-e1. Only rows are written; nothing is created on disk.
    AddPlayItem(guid, type, parent, season, episode, createTime);
    // The item's creation time isn't handed on, so the file's stays at the default 1.
    AddMediaFile("m-" + guid, guid, "/lib/" + guid + ".mkv");
    // The video is stream 0, without a language, default, not external, h264, with duration 1200.
    // The audio is stream 1, English and default, and keeps codec "x" and duration 0.
    AddStreams({{"v-" + guid, "m-" + guid, "video", 0, "", 1, 0, "h264", 1200},
                {"a-" + guid, "m-" + guid, "audio", 1, "eng", 1}});
  }

  // Filled by field name, which C++ accepts only in the order declared here; whatever a test
  // leaves out keeps the default below.
  struct RecordRow {
    std::string user, item;
    std::int64_t ts = 0;
    std::int8_t watched = 0;
    // Stored as both the creation and the update time of the record.
    std::int64_t updateTime = 1;
    std::string media{};
    std::string video{};
    std::string audio{};
    std::int64_t audioIndex = -1;
  };
  void AddRecord(const RecordRow& r) {
    ASSERT_TRUE(storage::CreateItemUserPlay(storage::ItemUserPlay{.ItemGuid = r.item,
                                                                  .UserGuid = r.user,
                                                                  .Ts = r.ts,
                                                                  .Watched = r.watched,
                                                                  .MediaGuid = r.media,
                                                                  .VideoGuid = r.video,
                                                                  .AudioGuid = r.audio,
                                                                  .DirectLinkAudioIndex = r.audioIndex,
                                                                  .Visible = 1,
                                                                  .CreateTime = r.updateTime,
                                                                  .UpdateTime = r.updateTime}));
  }
  // Each record keeps the default update time 1, so items marked here can't be told apart by time.
  // Where recency matters, use AddRecord with its own updateTime.
  void Watched(const std::string& user, std::initializer_list<std::string> items) {
    for (const auto& item : items) AddRecord({.user = user, .item = item, .ts = 0, .watched = 1});
  }

  // Sets the user directly, as handlePlayReq does after decoding; fields not named here keep the
  // request's own defaults.
  static model::ItemPlayReq Req(const std::string& user, const std::string& item, const std::string& media = "") {
    model::ItemPlayReq r;
    r.UserGuid = user;
    r.ItemGuid = item;
    r.MediaGuid = media;
    return r;
  }

  // Makes an empty file (the similar-media choice needs files that exist).
  std::string TouchFile(const std::string& relative) {
    // The path has to be relative: joining an absolute one would replace root_ and write outside
    // the test's directory.
    const auto path = root_ / relative;
    // An output stream doesn't create missing directories; without this step the open would fail
    // silently and no file would appear.
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the file exists before its path
    // is returned. An existing file is emptied.
    std::ofstream(path) << "";
    return path.string();
  }
};

}  // namespace zelk::handler::testing
