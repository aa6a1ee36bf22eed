#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/storage/db/mapper.h"
#include "internal/storage/db/migrate.h"
#include "internal/storage/db/order_compare.h"
#include "internal/storage/db/pool.h"
#include "support/eventually.h"

namespace zelk::db {
namespace {

namespace fs = std::filesystem;

struct Rec {
  std::string guid;
  std::string path;
  std::int64_t n = 0;
  std::int64_t def = 0;  // column default 7
};

const TableDef& RecTable() {
  static const TableDef t = [] {
    TableDef d;
    d.name = "rec";
    d.columns = {Key(Text("guid")), Text("path"), Int("n"), Default(Int("def"), Value(std::int64_t{7})),
                 Int("order")};
    d.indexes = {Index("idx_rec_path", {"path"})};
    return d;
  }();
  return t;
}

const Mapping<Rec>& RecMap() {
  static const Mapping<Rec> m(RecTable(), {Col("guid", &Rec::guid), Col("path", &Rec::path), Col("n", &Rec::n),
                                           Col("def", &Rec::def)});
  return m;
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = fs::temp_directory_path() / ("db_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    fs::remove(file_);
    auto pool = Pool::Open(PoolOptions{.file = file_.string(), .maxOpen = 4, .busyTimeoutMs = 10000,
                                       .sqlLog = nullptr, .onOpen = {"PRAGMA journal_mode=WAL"}});
    ASSERT_TRUE(pool.has_value());
    pool_ = std::move(*pool);
    const TableDef* t[] = {&RecTable()};
    auto lease = pool_->Acquire();
    ASSERT_TRUE(Migrate(**lease, t).has_value());
  }
  void TearDown() override {
    pool_.reset();
    for (const char* s : {"", "-wal", "-shm"}) fs::remove(file_.string() + s);
  }
  std::vector<std::string> Guids(Filter f) {
    auto lease = pool_->Acquire();
    Select q(RecTable());
    q.Where(std::move(f)).OrderByFirst();
    auto rows = Find(**lease, RecMap(), q);
    EXPECT_TRUE(rows.has_value()) << rows.error().Text();
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(std::vector<Rec>{})) out.push_back(r.guid);
    return out;
  }
  void Put(std::vector<Rec> recs) {
    auto lease = pool_->Acquire();
    ASSERT_TRUE(InsertMany(**lease, RecMap(), std::move(recs)).has_value());
  }

  fs::path file_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(DbTest, FolderPrefixIsLiteralCaseSensitiveAndWholeComponents) {
  Put({{"1", "/v/a_b"}, {"2", "/v/a_b/x.mkv"}, {"3", "/v/aXb/x.mkv"}, {"4", "/v/A_b/x.mkv"}, {"5", "/v/a_bc/x"},
       {"6", "/v/50%/x"}, {"7", "/v/50x/y"}, {"8", "/v/a_b/deep/er.mkv"}});
  struct Case {
    std::string folder;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/v/a_b", {"1", "2", "8"}},
      {"/v/a_b/", {"1", "2", "8"}},
      {"/v/50%", {"6"}},
      {"/v/a", {}},
      {"", {}},
      {"/", {"1", "2", "3", "4", "5", "6", "7", "8"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Guids(Filter().PathUnder("path", c.folder)), c.want) << c.folder;
    for (const auto& [guid, path] : std::vector<std::pair<std::string, std::string>>{
             {"1", "/v/a_b"}, {"2", "/v/a_b/x.mkv"}, {"3", "/v/aXb/x.mkv"}, {"4", "/v/A_b/x.mkv"},
             {"5", "/v/a_bc/x"}, {"6", "/v/50%/x"}, {"7", "/v/50x/y"}, {"8", "/v/a_b/deep/er.mkv"}}) {
      const bool inWant = std::find(c.want.begin(), c.want.end(), guid) != c.want.end();
      EXPECT_EQ(IsPathUnder(path, c.folder), inWant) << path << " under " << c.folder;
    }
  }
}

TEST_F(DbTest, WriteModes) {
  auto lease = pool_->Acquire();
  Conn& c = **lease;
  ASSERT_TRUE(Insert(c, RecMap(), Rec{"a", "/p", 5, 0}).has_value());
  auto got = First(c, RecMap(), Filter().Eq("guid", std::string("a")));
  EXPECT_EQ(got->def, 7);  // zero took the default

  EXPECT_EQ(*UpdateColumns(c, RecTable(), {{"n", std::int64_t{0}}, {"order", std::int64_t{3}}},
                           Filter().Eq("guid", std::string("a"))),
            1);
  EXPECT_EQ(First(c, RecMap(), Filter().Eq("guid", std::string("a")))->n, 0);  // zeros written

  ASSERT_TRUE(UpdateNonZero(c, RecMap(), Rec{"a", "", 9, 0}).has_value());
  got = First(c, RecMap(), Filter().Eq("guid", std::string("a")));
  EXPECT_EQ(got->path, "/p");  // zero fields left alone
  EXPECT_EQ(got->n, 9);

  ASSERT_TRUE(Save(c, RecMap(), Rec{"a", "", 0, 0}).has_value());
  got = First(c, RecMap(), Filter().Eq("guid", std::string("a")));
  EXPECT_EQ(got->path, "");  // save writes every field
  EXPECT_EQ(got->def, 0);

  const auto before = c.StatementCount();
  auto bad = UpdateColumns(c, RecTable(), {{"n = 1; DROP TABLE rec; --", std::int64_t{1}}},
                           Filter().Eq("guid", std::string("a")));
  EXPECT_FALSE(bad.has_value());
  EXPECT_FALSE(UpdateColumns(c, RecTable(), {{"n", std::int64_t{1}}}, Filter()).has_value());
  EXPECT_FALSE(Delete(c, RecTable(), Filter()).has_value());
  EXPECT_EQ(c.StatementCount(), before);  // refused before any SQL ran

  auto missing = First(c, RecMap(), Filter().Eq("guid", std::string("zz")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST_F(DbTest, InListsAndCounts) {
  Put({{"a", "/1"}, {"b", "/2"}, {"c", "/3"}});
  EXPECT_EQ(Guids(Filter().In("guid", {std::string("a"), std::string("c")})), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(Guids(Filter().In("guid", {})).empty());
  EXPECT_EQ(Guids(Filter().NotIn("guid", {})).size(), 3u);
  auto lease = pool_->Acquire();
  Select q(RecTable());
  q.Where("path != ?", {Value(std::string("/2"))}).Limit(1);
  EXPECT_EQ(*Count(**lease, q), 2);
  EXPECT_FALSE(Select(RecTable()).Columns(std::vector<std::string>{"guid", "x;drop"}).Build().has_value());
}

// A driving source's values bind before the conditions', and its rows are
// read first, before the table's index on a condition that might look cheaper.
TEST_F(DbTest, ADrivingSourceIsReadFirst) {
  Put({{"a", "/1"}, {"b", "/1"}, {"c", "/2"}});
  Select q(RecTable());
  q.Columns("rec.guid")
      .DrivenBy("json_each(?) AS few", {List{{Value(std::string("b")), Value(std::string("c"))}}})
      .Where("rec.guid = few.value")
      .Where("rec.path = ?", {Value(std::string("/1"))});
  auto built = q.Build();
  ASSERT_TRUE(built.has_value());
  auto lease = pool_->Acquire();
  auto rows = (*lease)->Query(built->sql, built->args);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(AsText(rows->rows.front().front()), "b");
  auto plan = (*lease)->Query(SqlGen::Make("EXPLAIN QUERY PLAN " + built->sql.Text()), built->args);
  ASSERT_TRUE(plan.has_value());
  ASSERT_FALSE(plan->rows.empty());
  EXPECT_NE(AsText(plan->rows.front().back()).find("few"), std::string::npos) << AsText(plan->rows.front().back());
  EXPECT_THROW(Shape{q}, std::logic_error) << "a shape carries no values";
}

// Callers act on a failure's cause, never on its text: each SQLite failure
// that a caller handles maps to its cause, and wrapping keeps it.
TEST_F(DbTest, FailuresCarryTheirCause) {
  auto lease = pool_->Acquire();
  Conn& c = **lease;
  ASSERT_TRUE(c.Exec(Sql("CREATE TABLE rule (a TEXT NOT NULL UNIQUE, b INTEGER CHECK (b > 0))")).has_value());
  ASSERT_TRUE(c.Exec(Sql("INSERT INTO rule VALUES ('x', 1)")).has_value());

  // A second connection that does not wait meets the first one's write lock.
  auto other = Conn::Open(file_.string(), 0, nullptr);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(c.Exec(Sql("BEGIN IMMEDIATE")).has_value());
  auto busy = (*other)->Exec(Sql("BEGIN IMMEDIATE"));
  ASSERT_TRUE(c.Exec(Sql("ROLLBACK")).has_value());

  struct Case {
    const char* name;
    Expected<std::int64_t> result;
    Error::Cause want;
  };
  const Case cases[] = {
      {"unique", c.Exec(Sql("INSERT INTO rule VALUES ('x', 2)")), Error::Cause::Constraint},
      {"not null", c.Exec(Sql("INSERT INTO rule VALUES (NULL, 2)")), Error::Cause::Constraint},
      {"check", c.Exec(Sql("INSERT INTO rule VALUES ('y', 0)")), Error::Cause::Constraint},
      {"key", c.Exec(Sql("INSERT INTO rec (guid) VALUES ('k'), ('k')")), Error::Cause::Constraint},
      {"busy", busy, Error::Cause::Busy},
      {"syntax", c.Exec(Sql("INSERT INTO nowhere VALUES (1)")), Error::Cause::Other},
  };
  for (const auto& k : cases) {
    ASSERT_FALSE(k.result.has_value()) << k.name;
    EXPECT_EQ(k.result.error().GetCause(), k.want) << k.name << ": " << k.result.error().Text();
    EXPECT_EQ(k.result.error().Wrap("context").GetCause(), k.want) << k.name;
  }

  auto missing = c.QueryRow(Sql("SELECT a FROM rule WHERE a = 'none'"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_FALSE(missing.error().IsConstraint());
  // A failure whose text merely reads like one keeps no cause.
  EXPECT_FALSE(Error::Plain("record not found").IsNotFound());
  EXPECT_FALSE(Error::Plain("UNIQUE constraint failed").IsConstraint());
}

TEST_F(DbTest, BatchInTransactionIsAllOrNothing) {
  std::vector<Rec> recs;
  for (int i = 0; i < 20000; ++i) recs.push_back(Rec{"g" + std::to_string(i), "/p", i, 0});
  recs.push_back(Rec{"g5", "/dup", 0, 0});  // key conflict at the very end
  auto r = InTx(*pool_, [&](Conn& c) { return InsertMany(c, RecMap(), recs); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsConstraint());
  EXPECT_TRUE(Guids(Filter("1 = 1")).empty());
  recs.pop_back();
  ASSERT_TRUE(InTx(*pool_, [&](Conn& c) { return InsertMany(c, RecMap(), recs); }).has_value());
  auto lease = pool_->Acquire();
  EXPECT_EQ(*Count(**lease, Select(RecTable())), 20000);
}

TEST_F(DbTest, MigrationAddsColumnsOnceAndKeepsRows) {
  Put({{"a", "/1"}});
  TableDef wider = RecTable();
  wider.columns.push_back(NotNull(Text("added")));
  wider.indexes.push_back(Index("idx_rec_added", {"added"}));
  const TableDef* t[] = {&wider};
  auto lease = pool_->Acquire();
  auto first = Migrate(**lease, t);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->addedColumns, std::vector<std::string>{"rec.added"});
  EXPECT_EQ(first->addedIndexes, std::vector<std::string>{"idx_rec_added"});
  EXPECT_TRUE(Migrate(**lease, t)->Empty());
  EXPECT_EQ(*Count(**lease, Select(RecTable())), 1);
}

// A file made under an older description keeps an index's name while the
// description changes its keys: the index is made again to the description,
// and only then; an index the description does not name is left alone.
TEST_F(DbTest, MigrationRebuildsADescribedIndexWhoseKeysChanged) {
  struct Case {
    const char* name;
    const char* existing;  // how the file has idx_rec_path
    IndexDef described;
    bool rebuilt;
  };
  const Case cases[] = {
      {"same keys", "CREATE INDEX idx_rec_path ON rec(path)", Index("idx_rec_path", {"path"}), false},
      {"same keys in other letter case", "CREATE INDEX idx_rec_path ON rec(PATH)", Index("idx_rec_path", {"path"}),
       false},
      {"widened to cover", "CREATE INDEX idx_rec_path ON rec(path)", Index("idx_rec_path", {"path", "n"}), true},
      {"narrowed", "CREATE INDEX idx_rec_path ON rec(path, n)", Index("idx_rec_path", {"path"}), true},
      {"keys reordered", "CREATE INDEX idx_rec_path ON rec(n, path)", Index("idx_rec_path", {"path", "n"}), true},
      {"no longer unique", "CREATE UNIQUE INDEX idx_rec_path ON rec(path)", Index("idx_rec_path", {"path"}), true},
      {"now unique", "CREATE INDEX idx_rec_path ON rec(path)", Unique("idx_rec_path", {"path"}), true},
      {"now ignoring case", "CREATE INDEX idx_rec_path ON rec(path)", NoCase(Index("idx_rec_path", {"path"})), true},
      {"same case rule", "CREATE INDEX idx_rec_path ON rec(path collate nocase)",
       NoCase(Index("idx_rec_path", {"path"})), false},
      {"now partial", "CREATE INDEX idx_rec_path ON rec(path)", Partial(Index("idx_rec_path", {"path"}), "n = 1"),
       true},
      {"no longer partial", "CREATE INDEX idx_rec_path ON rec(path) WHERE n = 1", Index("idx_rec_path", {"path"}),
       true},
      {"same condition", "CREATE INDEX idx_rec_path ON rec(path) WHERE n = 1",
       Partial(Index("idx_rec_path", {"path"}), "n = 1"), false},
      {"other condition", "CREATE INDEX idx_rec_path ON rec(path) WHERE n = 1",
       Partial(Index("idx_rec_path", {"path"}), "n = 2"), true},
  };
  Put({{"a", "/1"}, {"b", "/2"}});
  auto lease = pool_->Acquire();
  Conn& c = **lease;
  ASSERT_TRUE(c.Exec(Sql("CREATE INDEX idx_rec_other ON rec(n)")).has_value());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c.Exec(Sql("DROP INDEX idx_rec_path")).has_value());
    ASSERT_TRUE(c.Exec(SqlGen::Make(k.existing)).has_value());
    TableDef described = RecTable();
    described.indexes = {k.described};
    const TableDef* t[] = {&described};
    auto report = Migrate(c, t);
    ASSERT_TRUE(report.has_value()) << report.error().Text();
    std::vector<std::string> rebuilt;
    if (k.rebuilt) rebuilt.push_back("idx_rec_path");
    EXPECT_EQ(report->rebuiltIndexes, rebuilt);
    EXPECT_TRUE(report->addedIndexes.empty());
    auto keys = c.Query(Sql("SELECT lower(name) FROM pragma_index_info('idx_rec_path') ORDER BY seqno"));
    ASSERT_TRUE(keys.has_value());
    std::vector<std::string> got;
    for (const auto& row : keys->rows) got.push_back(AsText(row.front()));
    EXPECT_EQ(got, k.described.columns);
    EXPECT_TRUE(Migrate(c, t)->Empty());
  }
  auto other = c.Query(Sql("SELECT name FROM pragma_index_info('idx_rec_other')"));
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(other->rows.size(), 1u);
  EXPECT_EQ(AsText(other->rows.front().front()), "n");
  EXPECT_EQ(*Count(c, Select(RecTable())), 2);
}

TEST_F(DbTest, ConcurrencyWritersAndReadersNeverFailBusy) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string g = std::to_string(t) + "-" + std::to_string(i);
        // Read-then-write: with IMMEDIATE this cannot fail on the lock upgrade.
        auto r = InTx(*pool_, [&](Conn& c) -> Status {
          auto n = Count(c, Select(RecTable()));
          if (!n) return std::unexpected(n.error());
          return Insert(c, RecMap(), Rec{g, "/p", *n, 0});
        });
        if (!r) ++failures;
        auto lease = pool_->Acquire();
        if (!lease || !First(**lease, RecMap(), Filter().Eq("guid", g))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool_->OpenCount(), 4);
  auto lease = pool_->Acquire();
  EXPECT_EQ(*Count(**lease, Select(RecTable())), 400);
}

// Commits leave the log's checkpoints to the pool's own thread. A reader
// that holds an old snapshot lets the log grow past its limit (the writers
// go on without failing meanwhile); once the reader is gone, a checkpoint
// copies the log whole and empties its file.
TEST_F(DbTest, ConcurrencyCheckpointsLeaveCommitsAndEmptyAnOverlongLog) {
  PoolOptions options;
  options.file = file_.string();
  options.maxOpen = 6;
  options.onOpen = {"PRAGMA journal_mode=WAL"};
  options.checkpointPages = 16;
  options.walLimitPages = 64;
  options.truncateWait = std::chrono::milliseconds(50);
  // The write lock goes to whichever writer polls first, not in turn: with
  // four writers and every commit's checkpoint wanting it, one writer can
  // lose the race for seconds on a loaded machine. A writer fails here only
  // when the lock never comes free (a checkpoint or the held snapshot
  // blocking commits), not when its turn is merely late.
  options.busyTimeoutMs = 120'000;
  auto opened = Pool::Open(std::move(options));
  ASSERT_TRUE(opened.has_value());
  Pool& pool = **opened;
  {
    auto lease = pool.Acquire();
    auto automatic = (*lease)->QueryRow(Sql("PRAGMA wal_autocheckpoint"));
    ASSERT_TRUE(automatic.has_value());
    EXPECT_EQ(AsInt(automatic->front()), 0) << "a commit never checkpoints by itself";
  }
  const std::string wal = file_.string() + "-wal";
  auto walBytes = [&] {
    std::error_code ec;
    const auto n = fs::file_size(wal, ec);
    return ec ? std::uintmax_t{0} : n;
  };

  std::mutex failedMu;
  std::vector<std::string> failed;  // what each failed transaction answered
  {
    auto reader = pool.Acquire();
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE((*reader)->Exec(Sql("BEGIN")).has_value());
    ASSERT_TRUE((*reader)->Query(Sql("SELECT count(*) FROM rec")).has_value());
    {
      std::vector<std::jthread> writers;
      for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
          for (int i = 0; i < 50; ++i) {
            std::vector<Rec> recs;
            for (int k = 0; k < 10; ++k) {
              recs.push_back(Rec{std::to_string(t) + "-" + std::to_string(i) + "-" + std::to_string(k),
                                 std::string(4000, 'x'), k, 0});
            }
            if (auto r = InTx(pool, [&](Conn& c) { return InsertMany(c, RecMap(), recs); }); !r) {
              std::lock_guard lock(failedMu);
              failed.push_back(r.error().Text());
            }
          }
        });
      }
    }
    EXPECT_EQ(failed, std::vector<std::string>{});
    EXPECT_TRUE(testsupport::Eventually([&] { return pool.Checkpoints() > 0; }));
    EXPECT_GT(walBytes(), 64u * 4096) << "the held snapshot keeps every page in the log";
    ASSERT_TRUE((*reader)->Exec(Sql("COMMIT")).has_value());
  }

  ASSERT_TRUE(InTx(pool, [&](Conn& c) { return Insert(c, RecMap(), Rec{"last", "/p", 0, 0}); }).has_value());
  // Copying alone never shrinks the file; emptied, it holds at most the last
  // commit's pages.
  EXPECT_TRUE(testsupport::Eventually([&] { return walBytes() < 64u * 4096; })) << walBytes() << " bytes of log";
  auto lease = pool.Acquire();
  EXPECT_EQ(*Count(**lease, Select(RecTable())), 2001);
}

// Batches of every size from 1 to 150 rows use a handful of insert
// statements, so the statement cache does not fill with one per size.
TEST_F(DbTest, InsertShapesStayFew) {
  auto lease = pool_->Acquire();
  ASSERT_TRUE(lease.has_value());
  const std::size_t before = (*lease)->CachedStatements();
  int total = 0;
  for (int n = 1; n <= 150; ++n) {
    std::vector<Rec> recs;
    for (int i = 0; i < n; ++i) recs.push_back(Rec{std::to_string(n) + "-" + std::to_string(i), "/p", i, 0});
    ASSERT_TRUE(InsertMany(**lease, RecMap(), recs).has_value());
    total += n;
  }
  EXPECT_LE((*lease)->CachedStatements() - before, 7u);  // 1, 2, 4, ... 64 rows
  EXPECT_EQ(*Count(**lease, Select(RecTable())), total);
}

// A closed pool's sweep (its sweeper runs until the pool is destroyed) finds
// nothing to close and leaves the pool as it was.
TEST_F(DbTest, SweepAfterCloseDoesNothing) {
  { auto lease = pool_->Acquire(); }
  pool_->Close();
  EXPECT_EQ(pool_->CloseIdle(std::chrono::steady_clock::now() + std::chrono::hours(2)), 0);
  EXPECT_EQ(pool_->OpenCount(), 0);
  EXPECT_FALSE(pool_->Acquire().has_value());
}

// After a burst, connections left idle are closed down to one (their page
// caches with them), and the data stays reachable.
TEST_F(DbTest, IdleConnectionsAreClosedDownToOne) {
  {
    std::vector<Lease> leases;
    for (int i = 0; i < 4; ++i) leases.push_back(*pool_->Acquire());
  }
  ASSERT_EQ(pool_->OpenCount(), 4);
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(pool_->CloseIdle(now), 0);  // not idle long enough yet
  EXPECT_EQ(pool_->CloseIdle(now + std::chrono::minutes(2)), 3);
  EXPECT_EQ(pool_->OpenCount(), 1);
  Put({Rec{"a", "/p", 1, 0}});
  EXPECT_EQ(Guids(Filter()), std::vector<std::string>{"a"});

  // The pool's own sweeper does the same once the idle time has passed.
  PoolOptions options;
  options.file = file_.string();
  options.maxOpen = 3;
  options.maxIdleTime = std::chrono::milliseconds(20);
  auto quick = Pool::Open(std::move(options));
  ASSERT_TRUE(quick.has_value());
  {
    std::vector<Lease> leases;
    for (int i = 0; i < 3; ++i) leases.push_back(*(*quick)->Acquire());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((*quick)->OpenCount() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ((*quick)->OpenCount(), 1);
}

// Column plans are kept per statement and per mapping: two mappings reading
// the same statement each get their own fields, NULL reads as zero, and
// values convert as their fields want.
TEST_F(DbTest, RowsGoStraightIntoRecordsByColumnName) {
  struct Short {
    std::string path;
    double n = -1;
    bool def = false;
  };
  static const Mapping<Short> shortMap(RecTable(),
                                       {Col("def", &Short::def), Col("n", &Short::n), Col("path", &Short::path)});
  auto lease = pool_->Acquire();
  Conn& c = **lease;
  ASSERT_TRUE(c.Exec(Sql("INSERT INTO rec (guid, path, n, def) VALUES ('a', '/p', 3, 0), ('b', NULL, NULL, 7)")));
  const Sql sql("SELECT n, path, guid, def, 'extra' AS other FROM rec ORDER BY guid");
  for (int round = 0; round < 2; ++round) {  // the second round runs on the kept plans
    std::vector<Rec> recs;
    Mapping<Rec>::Reader recReader(RecMap(), recs);
    ASSERT_TRUE(c.Read(sql, {}, recReader));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].guid, "a");
    EXPECT_EQ(recs[0].path, "/p");
    EXPECT_EQ(recs[0].n, 3);
    EXPECT_EQ(recs[1].path, "");
    EXPECT_EQ(recs[1].n, 0);
    EXPECT_EQ(recs[1].def, 7);

    std::vector<Short> shorts;
    Mapping<Short>::Reader shortReader(shortMap, shorts);
    ASSERT_TRUE(c.Read(sql, {}, shortReader));
    ASSERT_EQ(shorts.size(), 2u);
    EXPECT_EQ(shorts[0].path, "/p");
    EXPECT_EQ(shorts[0].n, 3.0);
    EXPECT_FALSE(shorts[0].def);
    EXPECT_EQ(shorts[1].n, 0.0);
    EXPECT_TRUE(shorts[1].def);
  }
}

// A shape is prepared once per connection and rerun with new values: its
// limit holds, the text cache is not touched, a run nested inside a run of
// the same shape gets a statement of its own, and a wrong number of values is
// an error.
TEST_F(DbTest, ShapesRunPreparedWithEachCallsValues) {
  Put({{"a", "/x", 1}, {"b", "/x", 2}, {"c", "/y", 3}});
  static const Shape firstByPath(Select(RecTable()).Where("path = ?").OrderBy("guid DESC").Limit(1));
  static const Shape byGuid(Select(RecTable()).Where("guid = ?"));
  auto lease = pool_->Acquire();
  Conn& c = **lease;
  const std::size_t cached = c.CachedStatements();
  auto guids = [&](const Shape& s, Args args) {
    std::vector<std::string> out;
    auto rows = Find(c, RecMap(), s, args);
    EXPECT_TRUE(rows.has_value()) << rows.error().Text();
    for (const auto& r : rows.value_or(std::vector<Rec>{})) out.push_back(r.guid);
    return out;
  };
  using V = std::vector<std::string>;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(guids(firstByPath, {Value("/x")}), V{"b"});
    EXPECT_EQ(guids(firstByPath, {Value("/y")}), V{"c"});
    EXPECT_EQ(guids(firstByPath, {Value("/none")}), V{});
    EXPECT_EQ(guids(byGuid, {Value("a")}), V{"a"});
  }
  EXPECT_EQ(c.PreparedShapes(), 2u);
  EXPECT_EQ(c.CachedStatements(), cached);

  // While a row of byGuid is being read, byGuid runs again on the same
  // connection: the outer run's statement must not be reset under it.
  struct Nested final : RowReader {
    Conn& c;
    std::vector<std::string> seen;
    explicit Nested(Conn& conn) : c(conn) {}
    const void* PlanKey() const override { return this; }
    ColumnPlan Plan(const std::vector<std::string_view>& columns) const override {
      return ColumnPlan(columns.size(), -1);
    }
    void Read(const RowView& row, const ColumnPlan&) override {
      seen.emplace_back(row.Text(0));
      auto inner = Find(c, RecMap(), byGuid, {Value("c")});
      seen.push_back(inner && inner->size() == 1 ? inner->front().guid : "failed");
      seen.emplace_back(row.Text(0));
    }
  } nested(c);
  ASSERT_TRUE(c.Read(byGuid, {Value("a")}, nested).has_value());
  EXPECT_EQ(nested.seen, (V{"a", "c", "a"}));

  EXPECT_FALSE(Find(c, RecMap(), byGuid, {}).has_value());
  EXPECT_FALSE(Find(c, RecMap(), byGuid, {Value("a"), Value("b")}).has_value());
  EXPECT_EQ(guids(byGuid, {Value("b")}), V{"b"});  // still usable after a failed run

  // The values of a shape belong to each run, never to its text.
  EXPECT_THROW(Shape(Select(RecTable()).Where("guid = ?", {Value("a")})), std::logic_error);
  EXPECT_THROW(Shape(Select(RecTable()).Where(Filter().Eq("guid", Value("a")))), std::logic_error);
  EXPECT_THROW(Shape(Select(RecTable()).Columns(std::vector<std::string>{"nope"})), std::logic_error);
}

// Handles this process holds on `file`.
int OpenHandles(const fs::path& file) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == file) ++n;
  }
  return n;
}

// Closed connections must give their files back: SQLite holds a closed
// connection's descriptor while another connection of the process keeps a
// lock on the file, as every open WAL connection does.
TEST_F(DbTest, RetiredConnectionsCloseTheirFiles) {
  const fs::path file = file_.string() + "-own.db";
  PoolOptions options;
  options.file = file.string();
  options.maxOpen = 4;
  options.maxIdleTime = std::chrono::hours(1);  // swept by hand below
  options.onOpen = {"PRAGMA journal_mode=WAL"};
  auto pool = Pool::Open(std::move(options));
  ASSERT_TRUE(pool.has_value());
  {
    std::vector<Lease> leases;
    for (int i = 0; i < 4; ++i) {
      leases.push_back(*(*pool)->Acquire());
      ASSERT_TRUE(leases.back()->Query(Sql("SELECT count(*) FROM sqlite_master")).has_value());
    }
    EXPECT_EQ(OpenHandles(fs::canonical(file)), 4);
  }
  EXPECT_EQ((*pool)->CloseIdle(std::chrono::steady_clock::now() + std::chrono::hours(2)), 3);
  EXPECT_EQ((*pool)->OpenCount(), 1);
  EXPECT_EQ(OpenHandles(fs::canonical(file)), 1);
  auto lease = (*pool)->Acquire();
  ASSERT_TRUE(lease.has_value());
  EXPECT_TRUE((*lease)->Query(Sql("SELECT count(*) FROM sqlite_master")).has_value());
  lease = std::unexpected(Error::Plain("done"));
  pool->reset();
  for (const char* s : {"", "-wal", "-shm"}) fs::remove(file.string() + s);
}

}  // namespace
}  // namespace zelk::db

namespace zelk::db {
namespace {

// Readers that keep what they read while a table's change number stays put
// rely on the number moving for every commit that changed a row of it, and
// only once it commits.
TEST_F(DbTest, TableChangeCountMovesForEveryCommitThatChangedTheTable) {
  {
    auto lease = pool_->Acquire();
    ASSERT_TRUE((*lease)->Exec(Sql("CREATE TABLE other (x INTEGER)")).has_value());
  }
  Put({{"a", "/1"}, {"b", "/2"}});
  struct Case {
    const char* name;
    std::function<void(Conn&)> run;
    bool moves;
  } cases[] = {
      {"a read", [](Conn& c) { EXPECT_TRUE(c.Query(Sql("SELECT * FROM rec")).has_value()); }, false},
      {"an insert", [](Conn& c) { EXPECT_TRUE(c.Exec(Sql("INSERT INTO rec (guid) VALUES ('c')")).has_value()); }, true},
      {"an update of no row",
       [](Conn& c) { EXPECT_EQ(c.Exec(Sql("UPDATE rec SET n = 1 WHERE guid = 'zz'")).value_or(-1), 0); }, false},
      {"a failed insert", [](Conn& c) { EXPECT_FALSE(c.Exec(Sql("INSERT INTO rec (guid) VALUES ('a')")).has_value()); },
       false},
      {"a write to another table",
       [](Conn& c) { EXPECT_TRUE(c.Exec(Sql("INSERT INTO other (x) VALUES (1)")).has_value()); }, false},
      {"a rolled back transaction",
       [](Conn& c) {
         ASSERT_TRUE(c.Exec(Sql("BEGIN IMMEDIATE")).has_value());
         ASSERT_TRUE(c.Exec(Sql("UPDATE rec SET n = 2")).has_value());
         ASSERT_TRUE(c.Exec(Sql("ROLLBACK")).has_value());
         // Its tables are not carried into the next commit.
         ASSERT_TRUE(c.Exec(Sql("INSERT INTO other (x) VALUES (2)")).has_value());
       },
       false},
      {"a delete of every row", [](Conn& c) { EXPECT_EQ(c.Exec(Sql("DELETE FROM rec")).value_or(-1), 3); }, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::uint64_t before = pool_->TableChangeCount("rec");
    auto lease = pool_->Acquire();
    k.run(**lease);
    EXPECT_EQ(pool_->TableChangeCount("rec") != before, k.moves);
  }

  // Rows written in a transaction count at its commit, not before.
  auto tx = Tx::Begin(*pool_);
  ASSERT_TRUE(tx.has_value());
  const std::uint64_t before = pool_->TableChangeCount("rec");
  ASSERT_TRUE(tx->conn().Exec(Sql("INSERT INTO rec (guid) VALUES ('d')")).has_value());
  EXPECT_EQ(pool_->TableChangeCount("rec"), before);
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_NE(pool_->TableChangeCount("rec"), before);
}

// A list kept with the change mark taken before it was read is brought up to
// date from the keys of the rows the commits since have changed: every such
// row must be named, by its old key and its new one, or the commit must say
// it could not name them.
TEST_F(DbTest, CommitsNoteTheKeysOfTheRowsTheyChanged) {
  pool_.reset();
  auto pool = Pool::Open(PoolOptions{.file = file_.string(),
                                     .maxOpen = 2,
                                     .onOpen = {"PRAGMA journal_mode=WAL"},
                                     .rowKeys = {{"rec", "path"}, {"late", "k"}}});
  ASSERT_TRUE(pool.has_value());
  pool_ = std::move(*pool);
  {
    auto lease = pool_->Acquire();
    ASSERT_TRUE((*lease)->Exec(Sql("CREATE TABLE other (x INTEGER)")).has_value());
  }
  Put({{"a", "/1"}, {"b", "/2"}});
  using Keys = std::vector<std::string>;
  auto exec = [](Sql sql) {
    return [sql](Conn& c) { EXPECT_TRUE(c.Exec(sql).has_value()) << sql.Text(); };
  };
  struct Case {
    const char* name;
    std::function<void(Conn&)> run;
    std::vector<std::string_view> tables;
    std::optional<Keys> want;
  } cases[] = {
      {"an insert", exec("INSERT INTO rec (guid, path) VALUES ('c', '/3')"), {"rec"}, Keys{"/3"}},
      {"an update that moves a key", exec("UPDATE rec SET path = '/9' WHERE guid = 'a'"), {"rec"}, Keys{"/1", "/9"}},
      {"an update of another column", exec("UPDATE rec SET n = 5 WHERE guid = 'b'"), {"rec"}, Keys{"/2"}},
      {"a row replaced on conflict", exec("INSERT OR REPLACE INTO rec (guid, path) VALUES ('b', '/7')"), {"rec"},
       Keys{"/2", "/7"}},
      {"a null key names no row", exec("INSERT INTO rec (guid) VALUES ('n')"), {"rec"}, Keys{}},
      {"a rolled back transaction",
       [](Conn& c) {
         ASSERT_TRUE(c.Exec(Sql("BEGIN IMMEDIATE")).has_value());
         ASSERT_TRUE(c.Exec(Sql("UPDATE rec SET path = '/0'")).has_value());
         ASSERT_TRUE(c.Exec(Sql("ROLLBACK")).has_value());
       },
       {"rec"}, Keys{}},
      {"a table without keys, for a list that does not read it", exec("INSERT INTO other (x) VALUES (1)"), {"rec"},
       Keys{}},
      {"a table without keys, for a list that reads it", exec("INSERT INTO other (x) VALUES (2)"), {"rec", "other"},
       std::nullopt},
      {"a delete of every row", exec("DELETE FROM rec"), {"rec"}, Keys{"/3", "/7", "/9"}},
      {"a table made after the connection: first unnamed", exec("CREATE TABLE late (k TEXT, v INTEGER)"), {"late"},
       Keys{}},
      {"", exec("INSERT INTO late (k) VALUES ('x')"), {"late"}, std::nullopt},
      {"then named", exec("UPDATE late SET v = 1"), {"late"}, Keys{"x"}},
      {"a column added: unnamed once", exec("ALTER TABLE late ADD COLUMN w INTEGER"), {"late"}, Keys{}},
      {"", exec("UPDATE late SET w = 1"), {"late"}, std::nullopt},
      {"then named again", exec("UPDATE late SET k = 'y'"), {"late"}, Keys{"x", "y"}},
      {"more rows than the log keeps",
       exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i <= 16384) "
            "INSERT INTO rec (guid, path) SELECT 'r' || i, '/r' || i FROM n"),
       {"rec"}, std::nullopt},
  };
  static_assert(TableChanges::kLoggedKeys == 16384, "the statement above writes one row more");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::uint64_t mark = pool_->ChangeMark();
    {
      auto lease = pool_->Acquire();
      k.run(**lease);
    }
    EXPECT_EQ(pool_->KeysChangedSince(mark, k.tables, 100), k.want);
  }
  // Commits seen from an earlier mark add up; more keys than asked for are none.
  const std::uint64_t mark = pool_->ChangeMark();
  Put({{"p", "/p"}});
  Put({{"q", "/q"}});
  EXPECT_EQ(pool_->KeysChangedSince(mark, {"rec"}, 100), (Keys{"/p", "/q"}));
  EXPECT_EQ(pool_->KeysChangedSince(mark, {"rec"}, 1), std::nullopt);
}

// A commit is in the log before anyone can see it, and a mark stays below the
// first commit still open; a mark older than the log reaches names nothing.
TEST(TableChangesTest, MarksStayBelowOpenCommitsAndTheLogIsBounded) {
  TableChanges changes;
  const std::vector<std::string_view> rec = {"rec"};
  const std::uint64_t start = changes.Mark();
  const std::uint64_t first = changes.Enter({.tables = {"rec"}, .unkeyed = {}, .keys = {"a"}});
  const std::uint64_t second = changes.Enter({.tables = {"rec"}, .unkeyed = {}, .keys = {"b"}});
  changes.Close(second);
  EXPECT_EQ(changes.Mark(), first - 1) << "the first is still open";
  EXPECT_EQ(changes.KeysSince(changes.Mark(), rec, 10), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(changes.StableOf(rec), std::nullopt) << "a commit to the table is under way";
  EXPECT_EQ(changes.StableOf({"other"}), std::optional<std::uint64_t>(0)) << "none to this one";
  EXPECT_EQ(changes.LastOf(rec), second);
  changes.Close(first);
  EXPECT_EQ(changes.StableOf(rec), std::optional<std::uint64_t>(second));
  EXPECT_EQ(changes.Mark(), second);
  EXPECT_EQ(changes.KeysSince(second, rec, 10), std::vector<std::string>{});
  for (std::size_t i = 0; i < TableChanges::kLoggedCommits; ++i) {
    changes.Close(changes.Enter({.tables = {"rec"}, .unkeyed = {}, .keys = {"c"}}));
  }
  EXPECT_EQ(changes.KeysSince(start, rec, 10), std::nullopt);
  EXPECT_EQ(changes.KeysSince(second, rec, 10), (std::vector<std::string>{"c"}));
  std::vector<std::string> many;
  for (std::size_t i = 0; i <= TableChanges::kLoggedKeys; ++i) many.push_back(std::to_string(i));
  changes.Close(changes.Enter({.tables = {"rec"}, .unkeyed = {}, .keys = std::move(many)}));
  EXPECT_EQ(changes.KeysSince(second, rec, 10), std::nullopt) << "a commit too large for the log";
}

// A row placed by the comparison lands where SQLite's own ORDER BY puts it:
// the same values (NULL, integers and reals of every size, text in both cases
// and beyond ASCII, empty text, prefixes) sorted by SQLite under each
// collation and direction, and by the comparison.
TEST_F(DbTest, ValuesCompareAsSqliteOrdersThem) {
  std::vector<Value> values = {Value(),
                               Value(std::int64_t{0}),
                               Value(0.0),
                               Value(-0.5),
                               Value(std::int64_t{-1}),
                               Value(std::int64_t{INT64_MAX}),
                               Value(std::int64_t{INT64_MIN}),
                               Value(9223372036854775807.0),
                               Value(-9223372036854775808.0),
                               Value(9007199254740993.0),
                               Value(std::int64_t{9007199254740993}),
                               Value(std::int64_t{9007199254740992}),
                               Value(1e300),
                               Value(std::string()),
                               Value(std::string("a")),
                               Value(std::string("A")),
                               Value(std::string("ab")),
                               Value(std::string("aB")),
                               Value(std::string("Ab")),
                               Value(std::string("[")),
                               Value(std::string("_")),
                               Value(std::string("Z")),
                               Value(std::string("z")),
                               Value(std::string("\xc3\xa9")),
                               Value(std::string("\xc3\x89")),
                               Value(std::string("10")),
                               Value(std::string("9")),
                               Value(std::string("Season 10")),
                               Value(std::string("season 2"))};
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    switch (random() % 3) {
      case 0:
        values.emplace_back(static_cast<std::int64_t>(random() % 21) - 10);
        break;
      case 1:
        values.emplace_back(static_cast<double>(random() % 41) / 4 - 5);
        break;
      default: {
        std::string text;
        for (std::size_t n = random() % 4; n > 0; --n) text += "aAbB_["[random() % 6];
        values.emplace_back(text);
      }
    }
  }
  auto lease = pool_->Acquire();
  Conn& c = **lease;
  ASSERT_TRUE(c.Exec(Sql("CREATE TABLE vals (k INTEGER PRIMARY KEY, v)")).has_value());
  for (std::size_t k = 0; k < values.size(); ++k) {
    ASSERT_TRUE(c.Exec(Sql("INSERT INTO vals (k, v) VALUES (?, ?)"), {Value(static_cast<std::int64_t>(k)), values[k]})
                    .has_value());
  }
  for (const Collation collation : {Collation::Binary, Collation::NoCase}) {
    for (const bool desc : {false, true}) {
      const std::string sql = std::string("SELECT k FROM vals ORDER BY v") +
                              (collation == Collation::NoCase ? " COLLATE NOCASE" : "") + (desc ? " DESC" : " ASC") +
                              ", k ASC";
      auto rows = c.Query(SqlGen::Make(sql));
      ASSERT_TRUE(rows.has_value());
      std::vector<std::int64_t> bySqlite;
      for (const auto& row : rows->rows) bySqlite.push_back(AsInt(row.front()));
      std::vector<std::int64_t> byCompare(values.size());
      for (std::size_t k = 0; k < values.size(); ++k) byCompare[k] = static_cast<std::int64_t>(k);
      std::sort(byCompare.begin(), byCompare.end(), [&](std::int64_t a, std::int64_t b) {
        const int r =
            CompareAsOrdered(values[static_cast<std::size_t>(a)], values[static_cast<std::size_t>(b)], collation);
        if (r != 0) return desc ? r > 0 : r < 0;
        return a < b;
      });
      EXPECT_EQ(byCompare, bySqlite) << sql;
    }
  }
}

}  // namespace
}  // namespace zelk::db
