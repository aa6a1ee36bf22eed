// Test fixture of the folder view: a library of category "Others" with
// nested folders and videos; shared by the unit and concurrency tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "internal/model/itemtype/itemtype.h"
#include "internal/service/file_view/file_view.h"
#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/library.h"
#include "internal/storage/media_file.h"
#include "internal/storage/play_record.h"

namespace zelk::file_view::testing {

using Texts = std::vector<std::string>;

// Library "Home" of category "Others" with the folders /m/a, /m/a/b (inside
// the first) and /n. Videos: /m/a/top.mkv, /m/a/b/2.mkv, /m/a/b/c/1.mkv,
// the look-alike sibling /m/a/bc/3.mkv, /m/a/Ep 10/4.mkv, /m/a/Ep 2/5.mkv
// and /n/7.mkv. Each test has a library guid of its own, so the process-wide
// caches never carry a folder id from one test's database into another.
class FileViewTest : public storage::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    static std::atomic<int> next{0};
    lib_ = "lib" + std::to_string(next++);
    AddItem({.Guid = lib_, .Type = itemtype::MediaDB, .Title = "Home", .Path = "/m/a,/m/a/b,/n"});
    Put(storage::MediadbConfigMapping(), {{.ItemGuid = lib_, .Category = "Others"}});
    Video("v0", "/m/a/top.mkv", 1);
    Video("v2", "/m/a/b/2.mkv", 2);
    Video("v1", "/m/a/b/c/1.mkv", 3);
    Video("v3", "/m/a/bc/3.mkv", 4);
    Video("v4", "/m/a/Ep 10/4.mkv", 5);
    Video("v5", "/m/a/Ep 2/5.mkv", 6);
    Video("v7", "/n/7.mkv", 7);
  }

  void Video(const std::string& guid, const std::string& path, std::int64_t created) {
    AddItem({.Guid = guid, .Type = itemtype::Video, .Title = "t" + guid, .Path = path, .CreateTime = created}, lib_);
    Exec("INSERT INTO item_media (guid, item_guid, path, dir, type) VALUES (?, ?, ?, ?, 1)",
         {db::Value("m" + guid), db::Value(guid), db::Value(path), db::Value(storage::DirOfPath(path))});
    Exec(
        "INSERT INTO media_stream (guid, media_guid, codec_type, duration, resolution_type) VALUES (?, ?, 'video', "
        "60, '1080p')",
        {db::Value("s" + guid), db::Value("m" + guid)});
  }

  model::FileViewRes List(ListQuery q) {
    if (q.MdbGuid.empty()) q.MdbGuid = lib_;
    if (q.UserGuid.empty()) q.UserGuid = "u";
    auto res = GetList(q);
    EXPECT_TRUE(res.has_value()) << res.error().Text();
    return res.value_or(model::FileViewRes{});
  }
  static Texts Titles(const model::FileViewRes& res) {
    Texts out;
    for (const model::ItemInfo& e : res.List) out.push_back(e.Title);
    return out;
  }
  // The folder id of a listed entry.
  static std::string IdOf(const model::FileViewRes& res, const std::string& title) {
    for (const model::ItemInfo& e : res.List) {
      if (e.Title == title) return e.Guid;
    }
    ADD_FAILURE() << title << " not listed";
    return {};
  }
  std::string FolderId(const std::string& path) {
    return Text(
        "SELECT i.guid FROM item i JOIN item_ancestor a ON a.item_guid = i.guid WHERE a.ancestor_guid = ? "
        "AND i.path = ? AND i.type = 'Directory'",
        {db::Value(lib_), db::Value(path)});
  }
  // (watched, ts) of the user's record, or (-1, -1) without one.
  std::pair<std::int64_t, std::int64_t> Record(const std::string& guid) {
    auto r = storage::GetStoredUserPlay("u", guid);
    return r ? std::pair<std::int64_t, std::int64_t>{r->Watched, r->Ts} : std::pair<std::int64_t, std::int64_t>{-1, -1};
  }

  std::string lib_;
};

}  // namespace zelk::file_view::testing
