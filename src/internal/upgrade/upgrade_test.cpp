#include "internal/upgrade/upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/storage/catalogue_fixture.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "support/tempdir.h"

namespace zelk::upgrade {
namespace {

namespace fs = std::filesystem;
using storage::testing::CatalogueRows;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void Touch(const fs::path& p, mode_t mode) {
  std::ofstream(p) << "x";
  ::chmod(p.c_str(), mode);
}

// A library database in the shape an older release left it: the current
// schema less the columns and index later versions added, rows as that
// release wrote them, and "db_version" at that version.
class UpgradeTest : public ::testing::Test, public CatalogueRows {
 protected:
  void SetUp() override {
    parentChecks_.clear();
    rebuilds_ = 0;
    failRebuild_ = false;
    Restart();
  }
  void TearDown() override {
    CloseCatalogue();
    mark_.reset();
  }

  // The parent check records what it is asked and deletes the item when it
  // has no child left, as the real check does.
  std::function<void(const std::string&)> ParentCheck() {
    return [this](const std::string& guid) {
      parentChecks_.push_back(guid);
      if (Scalar("SELECT count(*) FROM item WHERE parent_guid = ?", {db::Value(guid)}) == 0) {
        Exec("DELETE FROM item WHERE guid = ?", {db::Value(guid)});
      }
    };
  }
  // The rebuild counts its runs and fails while failRebuild_ is set.
  RebuildSteps Rebuild() {
    return {.delAllIndex = [] { return Status{}; },
            .rebuildIndex = [this]() -> Status {
              ++rebuilds_;
              if (failRebuild_) return Fail("index closed");
              return {};
            }};
  }
  // What a restart of the process forgets: its rebuild mark.
  void Restart() {
    mark_.reset();
    mark_.emplace();
  }

  void BuildOldDatabase(int version) {
    OpenCatalogue(root_.Path());
    if (version < 7) Exec("ALTER TABLE mediadb_config DROP COLUMN skip_filesize");
    if (version < 6) {
      Exec("DROP INDEX idx_itemmedia_dir");
      Exec("ALTER TABLE item_media DROP COLUMN dir");
    }
    if (version < 4) {
      Exec("DROP INDEX idx_dir");
      Exec("ALTER TABLE item DROP COLUMN dir");
    }
    if (version < 3) {
      Exec("DROP INDEX idx_mediadelete_dir");
      Exec("ALTER TABLE media_delete DROP COLUMN dir");
    }
    if (version >= 2) Exec("CREATE UNIQUE INDEX idx_item_guid_path ON item_media(item_guid, path)");

    // A library with a movie whose file is listed twice (only possible
    // before the unique index), a show with one orphan episode, and a
    // folder item.
    Exec("INSERT INTO item (guid, type, path, parent_guid) VALUES ('lib', 'MediaDB', '/vol1/Movies', '')");
    Exec("INSERT INTO item (guid, type, parent_guid) VALUES ('movie', 'Movie', '')");
    Exec("INSERT INTO item (guid, type, path, parent_guid) VALUES ('folder', 'Directory', '/vol1/Movies/Films', '')");
    Exec(
        "INSERT INTO item (guid, type, parent_guid) VALUES ('show', 'TV', ''), ('season2', 'Season', 'show'), "
        "('ep2', 'Episode', 'season2')");
    Link("movie", "lib");
    Link("folder", "lib");
    Link("ep2", "lib");
    if (version < 1) {
      Exec(
          "INSERT INTO item (guid, type, parent_guid) VALUES ('season', 'Season', 'show'), "
          "('ep1', 'Episode', 'season')");
      Exec("INSERT INTO item_media (guid, item_guid, path, type) VALUES ('orphan', 'gone', '/vol1/x.mkv', 0)");
    }
    if (version < 2) {
      Exec("INSERT INTO item_media (guid, item_guid, path, type) VALUES ('dup', 'movie', '/vol1/Movies/a.mkv', 0)");
    }
    const bool hasMediaDir = version >= 6;
    if (hasMediaDir) {
      Exec(
          "INSERT INTO item_media (guid, item_guid, path, type, dir) VALUES "
          "('m1', 'movie', '/vol1/Movies/a.mkv', 0, '/vol1/Movies'), ('m2', 'ep2', 'b.mkv', 0, '')");
    } else {
      Exec(
          "INSERT INTO item_media (guid, item_guid, path, type) VALUES "
          "('m1', 'movie', '/vol1/Movies/a.mkv', 0), ('m2', 'ep2', 'b.mkv', 0)");
    }
    // Only 'm1' was read first when both were present: keep the order.
    if (version < 2) Exec("UPDATE item_media SET rowid = rowid + 100 WHERE guid = 'dup'");
    // The movie's newest video stream is the duplicate's, while it is there.
    ExecStreams(
        "INSERT INTO media_stream (guid, media_guid, codec_type, duration, create_time) VALUES "
        "('s1', 'm1', 'video', 60, 10), ('sd', 'dup', 'video', 70, 20)",
        {"m1", "dup"});
    if (version >= 3) {
      Exec(
          "INSERT INTO media_delete (ancestor_guid, media_path, dir) VALUES ('lib', '/vol1/Movies/old.mkv', "
          "'/vol1/Movies')");
    } else {
      Exec("INSERT INTO media_delete (ancestor_guid, media_path) VALUES ('lib', '/vol1/Movies/old.mkv')");
    }
    if (version >= 4) Exec("UPDATE item SET dir = '/vol1/Movies' WHERE guid = 'folder'");
    if (version >= 7) {
      Exec(
          "INSERT INTO mediadb_config (item_guid, category, skip_filesize) VALUES ('lib', 'Movies', 0), "
          "('lib2', 'Others', 5)");
    } else {
      Exec("INSERT INTO mediadb_config (item_guid, category) VALUES ('lib', 'Movies')");
      Exec("INSERT INTO mediadb_config (item_guid, category) VALUES ('lib2', 'Others')");
    }
    Exec("INSERT INTO media_server (guid, meta_dir) VALUES ('server', ?)", {db::Value(MetaDir().string())});
    ASSERT_TRUE(storage::SetDBVersion(std::to_string(version)).has_value());

    fs::create_directories(MetaDir() / "img");
    ::chmod(MetaDir().c_str(), 0755);
    ::chmod((MetaDir() / "img").c_str(), 0755);
    Touch(MetaDir() / "img" / "poster.jpg", 0644);
    CloseCatalogue();
  }

  // Start-up: open (with the schema migration of every start), then upgrade.
  Status Start(Options options = {}) {
    OpenCatalogue(root_.Path());
    options.pageSize = 2;  // several pages from a few rows
    options.defaultMetaDir = (root_.Path() / "meta").string();
    options.rootDir = root_.Path().string();
    if (!options.checkParentDelete) options.checkParentDelete = ParentCheck();
    return upgrade::Run(options);
  }

  fs::path MetaDir() const { return root_.Path() / "meta"; }
  std::string Version() { return Text("SELECT value FROM sys_metadata WHERE key = 'db_version'"); }
  std::string RebuildMark() { return Text("SELECT value FROM sys_metadata WHERE key = 'index_rebuild_required'"); }

  testsupport::TempDir root_;
  std::vector<std::string> parentChecks_;
  int rebuilds_ = 0;
  bool failRebuild_ = false;
  std::optional<BoundRebuildMark> mark_;
};

TEST_F(UpgradeTest, EveryOlderVersionReachesTheCurrentOne) {
  for (int version = 0; version <= 9; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    TearDown();
    fs::remove_all(root_.Path());
    fs::create_directories(root_.Path());
    SetUp();
    BuildOldDatabase(version);
    ASSERT_TRUE(Start().has_value());
    EXPECT_EQ(Version(), "9");

    // Orphans are gone, with the season the orphan episode left empty; the
    // show keeps its other season.
    EXPECT_EQ(Scalar("SELECT count(*) FROM item_media WHERE guid IN ('orphan', 'dup')"), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid IN ('ep1', 'season')"), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM item WHERE guid IN ('show', 'season2', 'ep2', 'movie')"), 4);
    const std::vector<std::string> checked =
        version < 1 ? std::vector<std::string>{"season", "show"} : std::vector<std::string>{};
    EXPECT_EQ(parentChecks_, checked);
    EXPECT_EQ(Scalar("SELECT count(*) FROM item_media WHERE guid = 'm1'"), 1);
    EXPECT_EQ(Scalar("SELECT newest_video_duration FROM item WHERE guid = 'movie'"), 60);
    EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_item_guid_path'"), 1);

    // Folder columns, filled by the steps or by the release that wrote them.
    EXPECT_EQ(Text("SELECT dir FROM media_delete"), "/vol1/Movies");
    EXPECT_EQ(Text("SELECT dir FROM item WHERE guid = 'folder'"), "/vol1/Movies");
    EXPECT_EQ(Text("SELECT dir FROM item_media WHERE guid = 'm1'"), "/vol1/Movies");
    EXPECT_EQ(Text("SELECT dir FROM item_media WHERE guid = 'm2'"), "");

    // The 3 MiB limit reaches only libraries that had none before version 7;
    // a 0 chosen since stays 0.
    EXPECT_EQ(Scalar("SELECT skip_filesize FROM mediadb_config WHERE item_guid = 'lib'"), version < 7 ? 3 : 0);
    EXPECT_EQ(Scalar("SELECT skip_filesize FROM mediadb_config WHERE item_guid = 'lib2'"), version < 7 ? 3 : 5);

    ASSERT_TRUE(ExecuteIndexRebuildIfRequired(Rebuild()).has_value());
    EXPECT_EQ(rebuilds_, version < 8 ? 1 : 0);

    const mode_t expectFile = version < 9 ? 0600 : 0644;
    EXPECT_EQ(ModeOf(MetaDir() / "img" / "poster.jpg"), expectFile);
    EXPECT_EQ(ModeOf(MetaDir() / "img"), version < 9 ? 0700 : 0755);
  }
}

TEST_F(UpgradeTest, ANewDatabaseRunsEveryStepAndOneRebuild) {
  ASSERT_TRUE(Start().has_value());
  EXPECT_EQ(Version(), "9");
  EXPECT_EQ(RebuildMark(), "1");
  ASSERT_TRUE(ExecuteIndexRebuildIfRequired(Rebuild()).has_value());
  ASSERT_TRUE(ExecuteIndexRebuildIfRequired(Rebuild()).has_value());  // only logs
  EXPECT_EQ(rebuilds_, 1);
  EXPECT_EQ(RebuildMark(), "0");
  // A second start finds nothing to do.
  CloseCatalogue();
  Restart();
  ASSERT_TRUE(Start().has_value());
  ASSERT_TRUE(ExecuteIndexRebuildIfRequired(Rebuild()).has_value());
  EXPECT_EQ(rebuilds_, 1);
}

// A stop after any step's work but before its version is stored: the next
// start runs that step again and reaches the current version.
TEST_F(UpgradeTest, AStopBeforeTheVersionWriteDoesNotBlockTheNextStart) {
  for (int failAt = 1; failAt <= 9; ++failAt) {
    SCOPED_TRACE("stopped before storing version " + std::to_string(failAt));
    TearDown();
    fs::remove_all(root_.Path());
    fs::create_directories(root_.Path());
    SetUp();
    BuildOldDatabase(0);
    Options crash;
    crash.writeVersion = [failAt](const std::string& v) -> Status {
      if (v == std::to_string(failAt)) return Fail("power cut");
      return storage::SetDBVersion(v);
    };
    ASSERT_FALSE(Start(crash).has_value());
    EXPECT_EQ(Version(), std::to_string(failAt - 1));
    CloseCatalogue();

    ASSERT_TRUE(Start().has_value());
    EXPECT_EQ(Version(), "9");
    EXPECT_EQ(Scalar("SELECT count(*) FROM item_media"), 2);
    EXPECT_EQ(Text("SELECT dir FROM item_media WHERE guid = 'm1'"), "/vol1/Movies");
  }
}

// A deletion of the orphan step that fails fails the step: its version is
// not stored, so the next start deletes what is left instead of skipping it.
TEST_F(UpgradeTest, AFailedOrphanDeletionIsRetriedAtTheNextStart) {
  struct Case {
    const char* what;
    db::Sql refuse;  // a trigger that makes the deletion fail
    db::Sql left;    // counts the orphan
  };
  const Case cases[] = {
      {"media file",
       "CREATE TRIGGER refuse BEFORE DELETE ON item_media WHEN OLD.guid = 'orphan' "
       "BEGIN SELECT RAISE(ABORT, 'disk busy'); END",
       "SELECT count(*) FROM item_media WHERE guid = 'orphan'"},
      {"episode",
       "CREATE TRIGGER refuse BEFORE DELETE ON item WHEN OLD.guid = 'ep1' BEGIN SELECT RAISE(ABORT, 'disk busy'); END",
       "SELECT count(*) FROM item WHERE guid = 'ep1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    fs::remove_all(root_.Path());
    fs::create_directories(root_.Path());
    SetUp();
    BuildOldDatabase(0);
    OpenCatalogue(root_.Path());
    Exec(c.refuse);
    CloseCatalogue();

    EXPECT_FALSE(Start().has_value());
    EXPECT_EQ(Version(), "0");
    EXPECT_EQ(Scalar(c.left), 1);

    Exec("DROP TRIGGER refuse");
    CloseCatalogue();
    ASSERT_TRUE(Start().has_value());
    EXPECT_EQ(Version(), "9");
    EXPECT_EQ(Scalar(c.left), 0);
  }
}

TEST_F(UpgradeTest, VersionsCompareAsNumbers) {
  // A database at a later version than this build knows runs nothing.
  BuildOldDatabase(9);
  OpenCatalogue(root_.Path());
  ASSERT_TRUE(storage::SetDBVersion("10").has_value());
  CloseCatalogue();
  ASSERT_TRUE(Start().has_value());
  EXPECT_EQ(Version(), "10");
  EXPECT_EQ(Scalar("SELECT skip_filesize FROM mediadb_config WHERE item_guid = 'lib'"), 0);
  EXPECT_EQ(RebuildMark(), "<none>");
}

// Without a bound mark a mark is only stored and no rebuild runs: the next
// start that binds one runs it.
TEST_F(UpgradeTest, WithoutABoundMarkTheStoredMarkWaitsForTheNextStart) {
  ASSERT_TRUE(Start().has_value());  // a new database owes a rebuild
  mark_.reset();
  ASSERT_TRUE(ExecuteIndexRebuildIfRequired(Rebuild()).has_value());
  EXPECT_EQ(rebuilds_, 0);
  EXPECT_EQ(RebuildMark(), "1");
  Restart();
  ASSERT_TRUE(ExecuteIndexRebuildIfRequired(Rebuild()).has_value());
  EXPECT_EQ(rebuilds_, 1);
  EXPECT_EQ(RebuildMark(), "0");
  mark_.reset();
  ASSERT_TRUE(MarkIndexRebuildRequired("a test").has_value());
  EXPECT_EQ(RebuildMark(), "1");
}

// The requested rebuild is kept until one completes, across restarts.
TEST_F(UpgradeTest, ARequestedRebuildSurvivesRestartsUntilItCompletes) {
  BuildOldDatabase(7);
  ASSERT_TRUE(Start().has_value());
  EXPECT_EQ(RebuildMark(), "1");

  // Stopped before the index opened: the next start still owes the rebuild.
  Restart();
  failRebuild_ = true;
  EXPECT_FALSE(ExecuteIndexRebuildIfRequired(Rebuild()).has_value());
  EXPECT_EQ(RebuildMark(), "1");
  EXPECT_EQ(rebuilds_, 1);

  // A failed rebuild may be tried again in the same process.
  failRebuild_ = false;
  ASSERT_TRUE(ExecuteIndexRebuildIfRequired(Rebuild()).has_value());
  EXPECT_EQ(rebuilds_, 2);
  EXPECT_EQ(RebuildMark(), "0");

  Restart();
  ASSERT_TRUE(ExecuteIndexRebuildIfRequired(Rebuild()).has_value());
  EXPECT_EQ(rebuilds_, 2);
}

// The permission step narrows the server's folders and never reaches through
// a symbolic link, whether it points at a file or a folder outside.
TEST_F(UpgradeTest, PermissionStepNeverFollowsLinks) {
  testsupport::TempDir outside;
  const fs::path userFile = outside.Path() / "film.mkv";
  const fs::path userDir = outside.Path() / "shows";
  Touch(userFile, 0644);
  fs::create_directories(userDir);
  ::chmod(userDir.c_str(), 0755);
  Touch(userDir / "e1.mkv", 0644);

  BuildOldDatabase(8);
  fs::create_symlink(userFile, MetaDir() / "img" / "link-to-file");
  fs::create_symlink(userDir, MetaDir() / "link-to-dir");
  fs::create_directories(root_.Path() / "logs");
  ::chmod((root_.Path() / "logs").c_str(), 0755);
  Touch(root_.Path() / "logs" / "zelk-media.log", 0644);

  ASSERT_TRUE(Start().has_value());
  EXPECT_EQ(ModeOf(MetaDir()), 0700);
  EXPECT_EQ(ModeOf(MetaDir() / "img" / "poster.jpg"), 0600);
  EXPECT_EQ(ModeOf(root_.Path() / "logs" / "zelk-media.log"), 0600);
  EXPECT_EQ(ModeOf(root_.Path() / "database"), 0700);
  EXPECT_EQ(ModeOf(userFile), 0644);
  EXPECT_EQ(ModeOf(userDir), 0755);
  EXPECT_EQ(ModeOf(userDir / "e1.mkv"), 0644);
}

}  // namespace
}  // namespace zelk::upgrade
