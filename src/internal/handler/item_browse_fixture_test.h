// Test fixture of the catalogue pages: a library "Movies" the user "listed"
// may read, a library "Closed" it may not, an administrator and a user
// without permission. Every guid carries the test's own suffix (G), so the
// process-wide caches never carry a row of one test's database into another.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/cache/item/item.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/manager/manager.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/model/model.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/library.h"

namespace zelk::handler::testing {

class BrowseTest : public storage::testing::CatalogueTest {
 protected:
  // The catalogue caches and shared reads, as the server's process binds its
  // own.
  mdbcache::BoundCaches libraryCaches_;
  item::BoundCache itemCache_;
  manager::BoundLoads catalogueLoads_;

  void SetUp() override {
    CatalogueTest::SetUp();
    static std::atomic<int> next{0};
    suffix_ = std::to_string(next++);
    lib_ = G("lib");
    closed_ = G("closed");
    Library(lib_, "Movies", "Movie", "/m");
    Library(closed_, "Closed", "Movie", "/c");
    admin_ = G("admin");
    listed_ = G("listed");
    none_ = G("none");
    User(admin_, 1, 0);
    User(listed_, 0, 1);
    User(none_, 0, 0);
    Exec("INSERT INTO item_user (user_guid, item_guid, is_admin) VALUES (?, ?, 1)",
         {db::Value(listed_), db::Value(lib_)});
  }

  std::string G(const std::string& name) const { return name + "-" + suffix_; }

  void Library(const std::string& guid, const std::string& title, const std::string& category,
               const std::string& dirs) {
    AddItem({.Guid = guid, .Type = itemtype::MediaDB, .Title = title, .Path = dirs});
    Put(storage::MediadbConfigMapping(), {{.ItemGuid = guid, .Category = category}});
  }
  void User(const std::string& guid, std::int64_t isAdmin, std::int64_t permission) {
    Exec("INSERT INTO user (guid, username, is_admin, media_permission, status) VALUES (?, ?, ?, ?, 1)",
         {db::Value(guid), db::Value(guid), db::Value(isAdmin), db::Value(permission)});
  }
  void Tag(const std::string& item, const std::string& tag, const std::string& type) {
    ExecTags("INSERT INTO item_tag (item_guid, tag, type) VALUES (?, ?, ?)", {item},
             {db::Value(item), db::Value(tag), db::Value(type)});
  }
  void Stream(const std::string& guid, const std::string& media, const std::string& codec, std::int64_t duration,
              const std::string& quality, std::int64_t updated) {
    const bool video = codec == "video";
    ExecStreams(
        "INSERT INTO media_stream (guid, media_guid, codec_type, duration, resolution_type, audio_type, update_time) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {media},
        {db::Value(guid), db::Value(media), db::Value(codec), db::Value(duration),
         db::Value(video ? quality : std::string()), db::Value(video ? std::string() : quality), db::Value(updated)});
  }
  void Play(const std::string& user, const std::string& item, std::int64_t watched, std::int64_t ts) {
    Exec("INSERT INTO item_user_play (user_guid, item_guid, watched, ts, video_guid) VALUES (?, ?, ?, ?, ?)",
         {db::Value(user), db::Value(item), db::Value(watched), db::Value(ts), db::Value("v-" + item)});
  }

  // The "data" of a success; fails the test on an error answer.
  static nlohmann::ordered_json Data(const model::Result& r) {
    EXPECT_EQ(r.Code, 0) << r.Msg;
    return r.Data;
  }

  std::string suffix_, lib_, closed_, admin_, listed_, none_;
};

}  // namespace zelk::handler::testing
