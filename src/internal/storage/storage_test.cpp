/*
 * Checks the library database end to end on a real SQLite file: schema and seed rows of a first
 * start, repair and migration on later starts, order clauses built from client input, and the
 * metadata, server and key rows. The fixture gives a test its own directory, and a test that needs
 * the database calls Open, which binds a library that the free functions under test then reach.
 * Closing and opening again within one test stands for a restart, since the file stays until
 * TearDown. Tests look at the result through raw SQL on a leased connection, so the stored rows
 * are judged apart from the functions that wrote them.
 */
#include "internal/storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "internal/pkg/encrypt/encrypt.h"
#include "internal/storage/secret_store.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/server_row.h"
#include "internal/storage/tables.h"

namespace zelk::storage {
namespace {

namespace fs = std::filesystem;

// Masks off the file type, leaving the permission bits with setuid, setgid and sticky: a regular
// file with st_mode 0100600 gives 0600. A failed stat is recorded as a test failure and the zeroed
// struct then gives 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Owns the directory and the bound library of one test. SetUp opens no library, so a test can
// prepare an older file first or do without a database.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's database.
    root_ = fs::temp_directory_path() / fs::path("storage_test_" + std::to_string(::getpid()) + "_" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a directory of the same name; its database
    // would make a first start look like a later one.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // The library goes before its directory, so that its connections and its pool's checkpoint
    // thread are done with the file when it is removed.
    Close();
    fs::remove_all(root_);
  }

  // SetUp creates root_ but not the "database" directory below it. Open has to make that one
  // itself, and a test that writes the file by hand must create it first.
  fs::path File() const { return root_ / "database" / "rerivizir.db"; }
  // Any file named in the options is overwritten with the test's own. ASSERT_TRUE leaves just this
  // helper, so after a failed Open the test body goes on with library_ null.
  void Open(LibraryOptions options = {}) {
    // The old library is unbound and closed before the new one opens; otherwise two would be bound
    // for a moment.
    library_.reset();
    options.file = File().string();
    auto library = OpenLibrary(std::move(options));
    ASSERT_TRUE(library.has_value()) << library.error().Text();
    library_ = std::move(*library);
  }
  void Close() { library_.reset(); }

  // The connection is leased for this call and goes back on return, so callers hold none between
  // queries. A failing statement is recorded and answered with empty Rows.
  db::Rows Query(db::Sql sql, const db::Args& args = {}) {
    auto lease = LibraryDB().Acquire();
    EXPECT_TRUE(lease.has_value());
    auto rows = (*lease)->Query(sql, args);
    EXPECT_TRUE(rows.has_value()) << rows.error().Text();
    return rows.value_or(db::Rows{});
  }
  // An empty result gives -1, a value count(*) cannot have, so a query without rows is not
  // mistaken for a count of 0.
  std::int64_t Scalar(db::Sql sql, const db::Args& args = {}) {
    auto rows = Query(sql, args);
    return rows.rows.empty() ? -1 : db::AsInt(rows.rows.front().front());
  }
  void Exec(db::Sql sql, const db::Args& args = {}) {
    auto lease = LibraryDB().Acquire();
    auto r = (*lease)->Exec(sql, args);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  // Every schema object and the row count of every table, to compare starts.
  std::map<std::string, std::string> Snapshot() {
    // Two kinds of key share the map: "table:item" holds the object's CREATE text and "rows:item"
    // its row count. They cannot collide, as "rows" is not an object type in sqlite_master.
    // Comparing two maps thus shows an altered table or index as well as a lost row.
    std::map<std::string, std::string> out;
    // SQLite keeps a null sql for the indexes it makes itself for PRIMARY KEY and UNIQUE; coalesce
    // turns that into an empty text.
    for (const auto& row : Query("SELECT type || ':' || name, coalesce(sql,'') FROM sqlite_master").rows) {
      out[db::AsText(row[0])] = db::AsText(row[1]);
    }
    for (const auto* t : tables::All()) {
      auto lease = LibraryDB().Acquire();
      auto n = db::Count(**lease, db::Select(*t));
      // A table that cannot be counted is entered as "missing" instead of failing here, so it
      // shows up as a difference between the snapshots.
      out["rows:" + t->name] = n ? std::to_string(*n) : "missing";
    }
    return out;
  }

  fs::path root_;
  std::unique_ptr<BoundLibrary> library_;
};

// The configured connection limit reaches the pool; none configured takes
// the default, never "no limit".
TEST_F(StorageTest, PoolTakesTheConfiguredLimit) {
  // The first pass creates the file and the next two reopen it, so the limit is checked on a first
  // and on later starts.
  for (const auto& [configured, want] : {std::pair<std::int64_t, int>{3, 3}, {0, 10}, {-1, 10}}) {
    Open({.maxActive = configured});
    EXPECT_EQ(LibraryDB().Options().maxOpen, want) << configured;
    Close();
  }
}

TEST_F(StorageTest, NewRootGetsEveryTableIndexAndSeedRowOwnerOnly) {
  Open();
  // The declared tables are the yardstick: names, indexes and column counts found in the file must
  // agree with them. Column names and types are not compared here.
  for (const auto* t : tables::All()) {
    EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", {db::Value(t->name)}), 1)
        << t->name;
    for (const auto& idx : t->indexes) {
      EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE type='index' AND name=? AND tbl_name=?",
                       {db::Value(idx.name), db::Value(t->name)}),
                1)
          << idx.name;
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM pragma_table_info(?)", {db::Value(t->name)}),
              static_cast<std::int64_t>(t->columns.size()))
        << t->name;
  }
  EXPECT_EQ(tables::All().size(), 24u);
  // The same 24 is asked of the declarations and of the file, so a table created outside
  // tables::All() fails here, as would the sqlite_sequence table SQLite adds for AUTOINCREMENT.
  EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE type='table'"), 24);
  // Left to the upgrade step that owns it.
  EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE name='idx_item_guid_path'"), 0);

  EXPECT_EQ(Scalar("SELECT count(*) FROM permission WHERE permission IN ('mdb_manager','user_manager',"
                   "'metadata_manager','server_manager','task_manager')"),
            5);
  // Nulls are asked for as "IS NULL", which yields 1 or 0. Columns 1 and 2 are then is_admin and
  // status, expected 0, and 3 to 6 are media_permission and the three null tests, expected 1.
  auto user = Query("SELECT username, is_admin, status, media_permission, passwd IS NULL, lan IS NULL, "
                    "last_login_time IS NULL FROM user WHERE guid='default-user-template'");
  ASSERT_EQ(user.rows.size(), 1u);
  EXPECT_EQ(db::AsText(user.rows[0][0]), "user-template");
  for (int i : {1, 2}) EXPECT_EQ(db::AsInt(user.rows[0][i]), 0);
  for (int i : {3, 4, 5, 6}) EXPECT_EQ(db::AsInt(user.rows[0][i]), 1);
  // Guid, name and type are matched as one group per row, so two rows with their types swapped
  // would not count as 2.
  EXPECT_EQ(Scalar("SELECT count(*) FROM schedule WHERE interval=86400 AND status=1 AND "
                   "((guid='schedule-item-scrap' AND name='scrap-item' AND type='TaskItemScrap') OR "
                   "(guid='schedule-subtitle-extra' AND name='extra-subtitle' AND type='TaskSubtitleExtra'))"),
            2);

  // WAL mode is stored in the file, while synchronous, wal_autocheckpoint, busy_timeout and
  // cache_size belong to a connection. The latter therefore show what the pool set on the
  // connection leased for the query.
  EXPECT_EQ(Query("PRAGMA journal_mode").rows.at(0).at(0), db::Value(std::string("wal")));
  EXPECT_EQ(Scalar("PRAGMA synchronous"), 1);  // NORMAL
  // The log is checkpointed by the pool's own thread, never by a commit.
  EXPECT_EQ(Scalar("PRAGMA wal_autocheckpoint"), 0);
  EXPECT_GT(LibraryDB().Options().checkpointPages, 0);
  EXPECT_EQ(Scalar("PRAGMA busy_timeout"), 10000);
  EXPECT_EQ(Scalar("PRAGMA cache_size"), -512);  // KiB

  EXPECT_EQ(ModeOf(File()), 0600);
  // Just the group and other bits are tested: the owner's bits of a directory include execute, so
  // 0600 would be the wrong expectation here.
  EXPECT_EQ(ModeOf(File().parent_path()) & 077, 0);
}

// Rows go into two tables before the snapshot, so a start that rebuilt or emptied either would
// change a "rows:" entry, and one that altered the schema would change a CREATE text.
TEST_F(StorageTest, SecondStartMigratesNothingAndLosesNothing) {
  Open();
  Exec("INSERT INTO item (guid, title, path) VALUES ('g1', 'T', '/v/a.mkv')");
  Exec("INSERT INTO download_task (guid, media_guid, user_guid, resolution, media_file, output_file) "
       "VALUES ('t1','m','u','1080p','/v/a.mkv','')");
  const auto before = Snapshot();
  Close();
  Open();
  EXPECT_EQ(Snapshot(), before);
}

// The user table decides whether a start is the first run. It is still there, so the dropped tag
// table stays away, while item_play_config is among the tables looked after at each start and
// comes back.
TEST_F(StorageTest, ExistingUserTableSkipsFirstRunButStartTablesAreRepaired) {
  Open();
  Exec("DROP TABLE tag");
  Exec("DROP TABLE item_play_config");
  Close();
  Open();
  EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='tag'"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='item_play_config'"), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM permission"), 5);  // not seeded twice
}

// Builds an older file by hand and opens it as a later start. item_media begins with 4 columns and
// must end with 20, its row intact and the new columns filled with their defaults.
TEST_F(StorageTest, StartMigrationAddsMissingColumnsAndIndexesKeepingRows) {
  fs::create_directories(File().parent_path());
  {
    // A bare connection is used because opening a Library would create the current schema. The
    // block closes it before Open takes the file.
    auto conn = db::Conn::Open(File().string(), 1000, nullptr);
    ASSERT_TRUE(conn.has_value());
    // An older layout: user exists, item_media lacks later columns and an index.
    for (db::Sql s : {db::Sql("CREATE TABLE user (guid text PRIMARY KEY)"),
                      db::Sql("CREATE TABLE item_media (guid text PRIMARY KEY, item_guid text NOT NULL, "
                              "path text NOT NULL, type integer NOT NULL)"),
                      db::Sql("CREATE INDEX idx_itemmedia_item_guid ON item_media(item_guid)"),
                      db::Sql("INSERT INTO item_media VALUES ('m1','i1','/v/a.mkv',1)"),
                      // Link and tag tables with the single-column item index of older files.
                      db::Sql("CREATE TABLE item_ancestor (item_guid text NOT NULL, ancestor_guid text NOT NULL, "
                              "create_time integer, update_time integer)"),
                      db::Sql("CREATE INDEX idx_itemancestor_item_guid ON item_ancestor(item_guid)"),
                      db::Sql("INSERT INTO item_ancestor (item_guid, ancestor_guid) VALUES ('i1','lib')"),
                      db::Sql("CREATE TABLE item_tag (item_guid text NOT NULL, tag text NOT NULL, type text)"),
                      db::Sql("CREATE INDEX idx_item_tag_guid ON item_tag(item_guid)")}) {
      ASSERT_TRUE((*conn)->Exec(s).has_value());
    }
  }
  ::chmod(File().c_str(), 0644);
  Open();
  // can_play, recognition_status and dir did not exist when the row was inserted, so their values
  // can come from the migration alone.
  auto row = Query("SELECT guid, path, can_play, recognition_status, dir, content_hash FROM item_media");
  ASSERT_EQ(row.rows.size(), 1u);
  EXPECT_EQ(db::AsText(row.rows[0][1]), "/v/a.mkv");
  EXPECT_EQ(db::AsInt(row.rows[0][2]), 1);  // added with its default
  EXPECT_EQ(db::AsInt(row.rows[0][3]), 1);
  EXPECT_EQ(db::AsText(row.rows[0][4]), "");
  EXPECT_EQ(Scalar("SELECT count(*) FROM pragma_table_info('item_media')"), 20);
  EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE name='idx_itemmedia_dir'"), 1);
  // The item indexes of lists are made again, covering.
  EXPECT_EQ(Scalar("SELECT count(*) FROM pragma_index_info('idx_itemancestor_item_guid')"), 2);
  EXPECT_EQ(Scalar("SELECT count(*) FROM pragma_index_info('idx_item_tag_guid')"), 3);
  EXPECT_EQ(Scalar("SELECT count(*) FROM pragma_index_info('idx_itemmedia_item_guid')"), 2);
  EXPECT_EQ(Scalar("SELECT count(*) FROM item_ancestor"), 1);
  // No first-run tables, since user existed.
  EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE name='permission'"), 0);
  // The file was set to 0644 before this start, so 0600 shows that an existing file is narrowed
  // too, not just a new one.
  EXPECT_EQ(ModeOf(File()), 0600);
}

// Hands in sort_num 0 and status "" and reads back 2147483647 and "1", the column defaults. An
// insert through a mapping therefore does not store a zero field as given where the column has a
// default.
TEST_F(StorageTest, InsertTakesColumnDefaultsForZeroFields) {
  Open();
  struct Row {
    std::string guid;
    std::int64_t sortNum = 0;
    std::string status;
  };
  const db::Mapping<Row> m(tables::Item(), {db::Col("guid", &Row::guid), db::Col("sort_num", &Row::sortNum),
                                            db::Col("status", &Row::status)});
  auto lease = LibraryDB().Acquire();
  ASSERT_TRUE(db::Insert(**lease, m, Row{"a", 0, ""}).has_value());
  auto got = db::First(**lease, m, db::Filter("guid = ?", {db::Value(std::string("a"))}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->sortNum, 2147483647);
  EXPECT_EQ(got->status, "1");
}

// Needs no open library: the order clause is worked out from the table definition alone.
TEST_F(StorageTest, OrderStringFollowsTheRulesAndRefusesInjection) {
  struct Case {
    std::string column, type, want;
  };
  // "item." and "i." are accepted as the table's name and the alias passed below; "ia." is
  // neither. A bad direction discards the good column with it: "title" with "sideways" gives the
  // default order, not "title desc". An accepted direction keeps its case, as "ASC" shows.
  const Case cases[] = {
      {"", "", "update_time DESC"},
      {"sort_title", "", "sort_title COLLATE NOCASE desc"},
      {"title", "ASC", "title ASC"},
      {"item.title", "desc", "item.title desc"},
      {"i.title", "desc", "i.title desc"},
      {"index_not_a_column", "asc", "update_time DESC"},
      {"guid; drop table item", "asc", "update_time DESC"},
      {"title", "desc, (select 1)", "update_time DESC"},
      {"title desc, guid", "", "update_time DESC"},
      {"(select passwd from user)", "", "update_time DESC"},
      {"ia.title", "asc", "update_time DESC"},
      {"title", "sideways", "update_time DESC"},
      {"title--", "", "update_time DESC"},
  };
  for (const auto& c : cases) {
    // A fresh record per case matters, because GetOrderString clears or rewrites the sort fields
    // it has checked.
    SqlLimitReq req{.SortColumn = c.column, .SortType = c.type};
    EXPECT_EQ(req.GetOrderString(tables::Item(), "i"), c.want) << c.column << " / " << c.type;
  }
  SqlLimitReq st{.SortColumn = "sort_title"};
  // Called for its effect on the record; the two checks after it look at the fields written back.
  st.GetOrderString(tables::Item());
  EXPECT_EQ(st.SortColumn, "sort_title COLLATE NOCASE");
  EXPECT_EQ(st.SortType, "desc");
  // The sort fields are unusable on purpose: OrderText is the server's own and wins before they
  // matter.
  SqlLimitReq fixed{.SortColumn = "x;", .SortType = "y", .OrderText = "sort_num ASC"};
  EXPECT_EQ(fixed.GetOrderString(tables::Item()), "sort_num ASC");
  EXPECT_EQ((SqlLimitReq{.Columns = {"guid", "title"}}.GetSelectColumns(tables::Item())), "guid,title");
  EXPECT_EQ((SqlLimitReq{.Columns = {"guid", "nope;"}}.GetSelectColumns(tables::Item())), "guid");
  EXPECT_EQ(SqlLimitReq{}.GetSelectColumns(tables::Item()), "*");
}

// Row 'a' has update_time 1 and 'b' has 2, so the first row tells which order ran: 'b' for the
// default "update_time DESC", 'a' for "guid asc".
TEST_F(StorageTest, HostileSortInputRunsWithTheDefaultOrder) {
  Open();
  Exec("INSERT INTO item (guid, title, update_time) VALUES ('a','x',1),('b','y',2)");
  for (std::string col : {"guid; DROP TABLE item", "title) UNION SELECT passwd FROM user --", "guid"}) {
    SqlLimitReq req{.SortColumn = col, .SortType = "asc"};
    db::Select q(tables::Item());
    q.Columns(db::Sql("guid"));
    req.Apply(q);
    auto lease = LibraryDB().Acquire();
    auto built = q.Build();
    ASSERT_TRUE(built.has_value());
    auto rows = (*lease)->Query(built->sql, built->args);
    ASSERT_TRUE(rows.has_value()) << col;
    ASSERT_EQ(rows->rows.size(), 2u);
    EXPECT_EQ(db::AsText(rows->rows[0][0]), col == "guid" ? "a" : "b") << col;
  }
  // Both rows still being there shows that the DROP TABLE in the first sort column was not run.
  EXPECT_EQ(Scalar("SELECT count(*) FROM item"), 2);
}

TEST_F(StorageTest, DBVersionAndMetadataKeys) {
  Open();
  auto v = GetDBVersion();
  ASSERT_TRUE(v.status.has_value());
  EXPECT_EQ(v.version, "0");
  ASSERT_TRUE(SetDBVersion("3").has_value());
  EXPECT_EQ(GetDBVersion().version, "3");
  // With the row gone, SetDBVersion has to create it, whereas the call before had one to change.
  Exec("DELETE FROM sys_metadata");
  ASSERT_TRUE(SetDBVersion("5").has_value());
  EXPECT_EQ(GetDBVersion().version, "5");

  // Updating an unknown key succeeds without creating it, so success here does not mean that a
  // value was stored.
  ASSERT_TRUE(UpdateSysMetadataValue("nope", "x").has_value());
  EXPECT_FALSE(GetSysMetadata("nope").has_value());

  auto got = GetSysMetadata("db_version");
  ASSERT_TRUE(got.has_value());
  // Seconds, not milliseconds.
  EXPECT_GT(got->CreateTime, 1'600'000'000);
  // A present-day stamp in milliseconds has 13 digits and would exceed this bound.
  EXPECT_LT(got->CreateTime, 10'000'000'000);
  EXPECT_GE(got->UpdateTime, got->CreateTime);

  auto dir = GetOrCreateSysMetadataValue("mediasrv_cache_dir", "/vol1");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, "/vol1");
  // The second call offers another default and gets the stored value: the default counts just when
  // the key is missing.
  EXPECT_EQ(*GetOrCreateSysMetadataValue("mediasrv_cache_dir", "/vol2"), "/vol1");
  // Creating a key that exists is an error and not an overwrite.
  EXPECT_FALSE(CreateSysMetadata(SysMetadata{.Key = "mediasrv_cache_dir", .Value = "x"}).has_value());
}

TEST_F(StorageTest, ServerRow) {
  Open();
  EXPECT_FALSE(GetMediaServer().has_value());
  // DirectLinkEnable is left out here and reads back as 1 below.
  ASSERT_TRUE(CreateMediaServer(MediaServer{.Guid = "s1", .Name = "n", .MetaDir = "/vol1/meta"}).has_value());
  auto s = GetMediaServer();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->DirectLinkEnable, 1);
  // The opposite bound to the metadata test: this table keeps milliseconds where sys_metadata
  // keeps seconds.
  EXPECT_GT(s->CreateTime, 10'000'000'000);  // milliseconds
  // An update must write "" and 0 as they are, unlike an insert, which gives way to column
  // defaults. Without that a switch could not be turned off once it was on.
  s->Name = "";
  s->DirectLinkEnable = 0;
  ASSERT_TRUE(UpdateMediaServer(*s).has_value());
  auto after = GetMediaServer();
  EXPECT_EQ(after->Name, "");
  EXPECT_EQ(after->DirectLinkEnable, 0);
  EXPECT_EQ(after->MetaDir, "/vol1/meta");
}

TEST_F(StorageTest, VacuumKeepsData) {
  Open();
  Exec("INSERT INTO item (guid) VALUES ('a')");
  // Vacuum returns nothing and takes the write lock itself, so it is called with no connection
  // leased and judged by the data that is left.
  Vacuum();
  EXPECT_EQ(Scalar("SELECT count(*) FROM item"), 1);
}

}  // namespace
}  // namespace zelk::storage

namespace zelk::storage {
namespace {

TEST_F(StorageTest, PasswordKeySurvivesRestartInItsPrivateRow) {
  Open();
  // The optional lets the test destroy the key by hand. It goes before the library it was made
  // over and is made anew after the restart.
  std::optional<encrypt::BoundInstallationKey> key(std::in_place, NewSecretStore());
  auto enc = encrypt::AESEncryptToString("pw");
  ASSERT_TRUE(enc.has_value()) << enc.error().Text();
  auto row = GetSysMetadata("sys_secret");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Private, 1);
  key.reset();
  Close();
  Open();
  // The new object starts from a new store, so it can decrypt the earlier text just if it found
  // the same key in the file. value_or turns a failed decryption into a mismatch with "pw".
  key.emplace(NewSecretStore());
  EXPECT_EQ(encrypt::AESDecryptToString(*enc).value_or(""), "pw");
}

}  // namespace
}  // namespace zelk::storage
