// Test fixture for the catalogue tables: a fresh library database in a
// temporary folder per test, and helpers that write rows in a line each.
// Used by the *_test.cpp files of this package and of the services that read the catalogue.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/item.h"
#include "internal/storage/list_columns.h"
#include "internal/storage/storage.h"

namespace zelk::storage::testing {

// The guids of rows, in their order.
template <class R>
std::vector<std::string> GuidsOf(const std::vector<R>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Guid);
  return out;
}

inline std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Helpers that write and read catalogue rows of the open library database in
// a line each; mixed into the fixtures of tests that need such rows, which
// may open the database themselves (OpenCatalogue, held until CloseCatalogue
// or the fixture's end).
class CatalogueRows {
 protected:
  // The process cache the code under test keeps rows and marks in, as the
  // server builds it beside the library database: fresh for each test.
  zelkcache::BoundProcessCache processCache_;

  // Opens a fresh library database in `dir` with `options` (its file set
  // here) and binds it.
  void OpenCatalogue(const std::filesystem::path& dir, LibraryOptions options = {}) {
    library_.reset();  // a binding ends before the next begins
    options.file = (dir / "database" / "rerivizir.db").string();
    auto r = OpenLibrary(std::move(options));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    library_ = std::move(*r);
  }
  // Closes and unbinds the library OpenCatalogue opened.
  void CloseCatalogue() { library_.reset(); }

  // Inserts rows through a table's mapping (hooks and defaults apply).
  template <class R>
  void Put(const db::Mapping<R>& m, std::vector<R> rows) {
    auto lease = LibraryDB().Acquire();
    ASSERT_TRUE(lease.has_value());
    auto r = db::InsertMany(**lease, m, std::move(rows));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  // Inserts the item (hooks and defaults apply) and, with a library, its link.
  void AddItem(Item item, const std::string& library = "") {
    auto lease = LibraryDB().Acquire();
    ASSERT_TRUE(lease.has_value());
    const std::string guid = item.Guid;
    auto r = db::Insert(**lease, ItemMapping(), std::move(item));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    if (!library.empty()) Link(guid, library);
  }
  // A library row over `folder`: what the checks of library files (and of
  // the paths handed to the media service) hold a path against.
  void AddLibrary(const std::string& guid, const std::string& folder) {
    AddItem({.Guid = guid, .Type = itemtype::MediaDB, .Title = guid, .Path = folder + "/"});
  }
  void Link(const std::string& item, const std::string& library) {
    Exec("INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES (?, ?)", {db::Value(item), db::Value(library)});
  }
  void AddMedia(const std::string& guid, const std::string& item, const std::string& path) {
    Exec("INSERT INTO item_media (guid, item_guid, path, type) VALUES (?, ?, ?, 0)",
         {db::Value(guid), db::Value(item), db::Value(path)});
  }

  // A user (active) with its admin flag and media permission, and its grant
  // of one library.
  void AddUser(const std::string& guid, std::int64_t isAdmin, std::int64_t mediaPermission) {
    Exec("INSERT INTO user (guid, username, is_admin, media_permission, status) VALUES (?, ?, ?, ?, 1)",
         {db::Value(guid), db::Value(guid), db::Value(isAdmin), db::Value(mediaPermission)});
  }
  void GrantLibrary(const std::string& user, const std::string& library) {
    Exec("INSERT INTO item_user (user_guid, item_guid, is_admin) VALUES (?, ?, 1)",
         {db::Value(user), db::Value(library)});
  }

  void Exec(db::Sql sql, const db::Args& args = {}) {
    auto lease = LibraryDB().Acquire();
    ASSERT_TRUE(lease.has_value());
    auto r = (*lease)->Exec(sql, args);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  // Stream rows written by hand, followed by what the package's writes of
  // streams do after theirs: what the items of `files` keep on their rows
  // worked out again.
  void ExecStreams(db::Sql sql, const std::vector<std::string>& files, const db::Args& args = {}) {
    ExecAndKeep(sql, args, [&](db::Conn& c) { return RefreshListColumnsOfMedia(c, files); });
  }
  // The same for tag rows, of the items `items`.
  void ExecTags(db::Sql sql, const std::vector<std::string>& items, const db::Args& args = {}) {
    ExecAndKeep(sql, args, [&](db::Conn& c) { return RefreshListColumnsOfItems(c, items); });
  }
  void ExecAndKeep(db::Sql sql, const db::Args& args, const std::function<Status(db::Conn&)>& keep) {
    Exec(sql, args);
    auto lease = LibraryDB().Acquire();
    ASSERT_TRUE(lease.has_value());
    auto r = keep(**lease);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  db::Rows Query(db::Sql sql, const db::Args& args = {}) {
    auto lease = LibraryDB().Acquire();
    EXPECT_TRUE(lease.has_value());
    auto rows = (*lease)->Query(sql, args);
    EXPECT_TRUE(rows.has_value()) << rows.error().Text();
    return rows.value_or(db::Rows{});
  }
  std::int64_t Scalar(db::Sql sql, const db::Args& args = {}) {
    auto rows = Query(sql, args);
    return rows.rows.empty() ? -1 : db::AsInt(rows.rows.front().front());
  }
  std::string Text(db::Sql sql, const db::Args& args = {}) {
    auto rows = Query(sql, args);
    return rows.rows.empty() ? "<none>" : db::AsText(rows.rows.front().front());
  }

  std::unique_ptr<BoundLibrary> library_;
};

class CatalogueTest : public ::testing::Test, public CatalogueRows {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() /
            ("catalogue_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(root_);
    OpenCatalogue(root_, libraryOptions_);
  }
  void TearDown() override {
    CloseCatalogue();
    std::filesystem::remove_all(root_);
  }

  // A path below the test's library folder, and a small file written at one
  // (its folders made).
  std::string LibraryPath(const std::string& rel) const { return (root_ / "lib" / rel).string(); }
  std::string LibraryFile(const std::string& rel) const {
    const std::filesystem::path p = root_ / "lib" / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p.string();
  }

  std::filesystem::path root_;
  // What SetUp opens the library with (a derived fixture sets them first).
  LibraryOptions libraryOptions_;
};

}  // namespace zelk::storage::testing
