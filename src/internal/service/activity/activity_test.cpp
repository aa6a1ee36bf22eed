#include "internal/service/activity/activity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "infra/clock/binding.h"
#include "infra/clock/clock.h"
#include "internal/service/activity/store.h"
#include "internal/storage/db/conn.h"
#include "support/eventually.h"
#include "support/tempdir.h"

namespace zelk::activity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;

constexpr const char* kOptions = "?_cache_size=-2000&cache=shared&_busy_timeout=15000";

class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override { clockBinding_.emplace(clock::BindClock(clock_)); }
  void TearDown() override {
    Close();
    clockBinding_.reset();
  }
  void Close() { store_.reset(); }

  fs::path File() const { return root_ / "database" / "zelkactivity.db"; }
  Options Opts() const {
    Options o;
    o.DsnText = File().string() + kOptions;
    o.ExpiryInterval = 1h;
    return o;
  }
  void Open(Options o) {
    Close();
    auto r = activity::Open(std::move(o));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    store_ = std::move(*r);
  }
  void Open() { Open(Opts()); }

  // A connection of its own, as another process would have.
  std::unique_ptr<db::Conn> Raw() {
    auto c = db::Conn::Open(File().string(), 15000, nullptr);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  std::int64_t Scalar(db::Sql sql, const db::Args& args = {}) {
    auto row = Raw()->QueryRow(sql, args);
    return row ? db::AsInt(row->front()) : -1;
  }
  std::map<std::string, std::string> Schema() {
    std::map<std::string, std::string> out;
    auto rows = Raw()->Query(db::Sql("SELECT type || ':' || name, coalesce(sql,'') FROM sqlite_master"));
    for (const auto& r : rows->rows) out[db::AsText(r[0])] = db::AsText(r[1]);
    return out;
  }
  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  }

  UserToken Token(std::string token, std::string user, std::string device) {
    return UserToken{.Token = std::move(token),
                     .UserGuid = std::move(user),
                     .Ip = "10.0.0.2",
                     .Device = "phone",
                     .DeviceId = std::move(device),
                     .AppName = "app",
                     .Status = 1,
                     .CreateTime = Now(),
                     .UpdateTime = Now()};
  }

  testsupport::TempDir tmp_;
  const std::filesystem::path root_ = tmp_.Path();
  clock::FakeClock clock_;
  std::unique_ptr<BoundStore> store_;
  // Has the code that reads the time deep down read clock_.
  std::optional<clock::ClockBinding> clockBinding_;
};

TEST(ActivityDsn, SplitsFileAndReadsOnlyTheConnectionOptions) {
  struct Case {
    const char* text;
    const char* file;
    std::optional<std::int64_t> cache, busy;
  } cases[] = {
      {"database/zelkactivity.db?_cache_size=-2000&cache=shared&_busy_timeout=15000", "database/zelkactivity.db", -2000,
       15000},
      {"/abs/a.db", "/abs/a.db", std::nullopt, std::nullopt},
      {"a.db?", "a.db", std::nullopt, std::nullopt},
      {"a.db?_busy_timeout=x&_cache_size=&mode=ro&_busy_timeout=-1", "a.db", std::nullopt, std::nullopt},
      {"a.db?_cache_size=500&&_busy_timeout=20", "a.db", 500, 20},
  };
  for (const auto& c : cases) {
    const Dsn d = ParseDsn(c.text);
    EXPECT_EQ(d.File, c.file) << c.text;
    EXPECT_EQ(d.CacheSize, c.cache) << c.text;
    EXPECT_EQ(d.BusyTimeoutMs, c.busy) << c.text;
  }
}

TEST(ActivityRetention, KeepsEntriesAtLeastAsLongAsTheyKeepATokenValid) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 2654400}, {2592000, 2654400}, {2654400, 2654400}, {2654401, 2654401 + 62400}};
  for (const auto& [expire, retention] : cases) EXPECT_EQ(RetentionSeconds(expire), retention) << expire;
}

TEST_F(ActivityTest, FirstStartMakesTheFileOwnerOnlyWithConnectionOptionsApplied) {
  Open();
  ASSERT_TRUE(fs::exists(File()));
  for (const auto& e : fs::directory_iterator(File().parent_path())) {
    EXPECT_EQ(e.path().string().find('?'), std::string::npos) << e.path();
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  {
    auto lease = Current()->Pool().Acquire();
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(db::AsInt((*lease)->QueryRow(db::Sql("PRAGMA cache_size"))->front()), -2000);
    EXPECT_EQ(db::AsInt((*lease)->QueryRow(db::Sql("PRAGMA busy_timeout"))->front()), 15000);
    EXPECT_EQ(db::AsText((*lease)->QueryRow(db::Sql("PRAGMA journal_mode"))->front()), "wal");
  }

  const auto schema = Schema();
  for (const char* name :
       {"table:user_token", "table:user_activity_log", "table:login_code", "index:uk_token_user", "index:uk_login_code",
        "index:idx_login_code_token", "index:idx_update_time", "index:idx_token_update_time"}) {
    EXPECT_TRUE(schema.contains(name)) << name;
  }
  // Every log insert writes each index: none that no read uses.
  EXPECT_FALSE(schema.contains("index:idx_token"));
  EXPECT_FALSE(schema.contains("index:idx_useractivity_user_guid"));
  Close();
  Open();
  EXPECT_EQ(Schema(), schema) << "a second start changes nothing";
}

TEST_F(ActivityTest, RestartWithUserTokenBringsOnlyLoginCodeAndTheTokenIndexUpToDate) {
  fs::create_directories(File().parent_path());
  {
    auto c = Raw();
    for (db::Sql s : {db::Sql("CREATE TABLE user_token (token text, user_guid text)"),
                      db::Sql("CREATE TABLE user_activity_log (token text, update_time integer)"),
                      db::Sql("INSERT INTO user_token VALUES ('t1','u1')")}) {
      ASSERT_TRUE(c->Exec(s).has_value());
    }
  }
  const auto before = Schema();
  Open();
  auto after = Schema();
  EXPECT_EQ(after["table:user_token"], before.at("table:user_token"));
  EXPECT_EQ(after["table:user_activity_log"], before.at("table:user_activity_log"));
  EXPECT_FALSE(after.contains("index:idx_token"));
  EXPECT_FALSE(after.contains("index:uk_token_user"));
  EXPECT_TRUE(after.contains("table:login_code"));
  EXPECT_TRUE(after.contains("index:uk_login_code"));
  EXPECT_TRUE(after.contains("index:idx_token_update_time"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_token"), 1);

  // A login_code missing a column gets it on the next start.
  Close();
  ASSERT_TRUE(Raw()->Exec(db::Sql("DROP TABLE login_code")).has_value());
  ASSERT_TRUE(Raw()->Exec(db::Sql("CREATE TABLE login_code (code text NOT NULL, token text)")).has_value());
  Open();
  EXPECT_EQ(Scalar("SELECT count(*) FROM pragma_table_info('login_code')"), 5);
}

// Every authenticated request reads its token's newest entry: the index on
// token and time must answer it without sorting the token's history; the
// daily expiry and any lookup by token have an index too.
TEST_F(ActivityTest, LogReadsUseTheirIndexes) {
  Open();
  struct Case {
    const char* sql;
    const char* index;
  } cases[] = {
      {"SELECT user_guid,token,update_time FROM user_activity_log WHERE (token = ?) ORDER BY update_time DESC LIMIT 1",
       "idx_token_update_time"},
      {"SELECT count(*) FROM user_activity_log WHERE token = ?", "idx_token_update_time"},
      {"DELETE FROM user_activity_log WHERE update_time < ?", "idx_update_time"},
      {"SELECT rowid FROM user_activity_log WHERE token = ? AND update_time > ? AND path = ? AND create_time > ? "
       "ORDER BY update_time DESC LIMIT 1",
       "idx_token_update_time"},
      {"SELECT a.rowid FROM user_activity_log AS a WHERE EXISTS (SELECT 1 FROM user_activity_log AS b "
       "WHERE b.token = a.token AND b.update_time >= a.update_time AND (b.update_time > a.update_time OR "
       "b.rowid > a.rowid)) ORDER BY a.update_time, a.rowid LIMIT ?",
       "idx_update_time"},
  };
  for (const auto& c : cases) {
    const std::string sql = c.sql;
    const db::Args args(std::count(sql.begin(), sql.end(), '?'), db::Value(std::string("t")));
    auto plan = Raw()->Query(db::SqlGen::Make("EXPLAIN QUERY PLAN " + sql), args);
    ASSERT_TRUE(plan.has_value()) << c.sql;
    std::string details;
    for (const auto& row : plan->rows) details += db::AsText(row.back()) + "; ";
    EXPECT_NE(details.find(c.index), std::string::npos) << c.sql << ": " << details;
    EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << c.sql << ": " << details;
  }
}

// Files made before keep their rows and lose the indexes no read uses.
TEST_F(ActivityTest, RestartDropsTheLogIndexesNoReadUses) {
  Open();
  ASSERT_TRUE(
      CreateUserActivityLog({.Token = "t1", .UserGuid = "u1", .Path = "/p", .Ip = "", .CreateTime = 5, .UpdateTime = 5})
          .has_value());
  Close();
  {
    auto c = Raw();
    for (db::Sql s : {db::Sql("CREATE INDEX idx_token ON user_activity_log (token)"),
                      db::Sql("CREATE INDEX idx_useractivity_user_guid ON user_activity_log (user_guid)")}) {
      ASSERT_TRUE(c->Exec(s).has_value());
    }
  }
  ASSERT_TRUE(Schema().contains("index:idx_token"));
  Open();
  const auto schema = Schema();
  EXPECT_FALSE(schema.contains("index:idx_token"));
  EXPECT_FALSE(schema.contains("index:idx_useractivity_user_guid"));
  EXPECT_TRUE(schema.contains("index:idx_token_update_time"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_activity_log WHERE token = 't1'"), 1);
}

// The configured connection limit reaches the pool; none configured takes
// the default, never "no limit".
TEST_F(ActivityTest, PoolTakesTheConfiguredLimit) {
  for (const auto& [configured, want] : {std::pair<std::int64_t, int>{3, 3}, {0, 10}}) {
    Options o = Opts();
    o.MaxActive = configured;
    Open(std::move(o));
    EXPECT_EQ(Current()->Pool().Options().maxOpen, want) << configured;
    Close();
  }
}

TEST_F(ActivityTest, TokenLookupsByTokenUserAndDevice) {
  Open();
  auto other = Token("t-b", "u1", "dev-1");
  other.Status = 2;  // not usable: no lookup answers it
  for (const auto& t : {Token("t-c", "u1", "dev-1"), Token("t-a", "u1", "dev-1"), Token("t-d", "u1", "dev-2"),
                        Token("t-e", "u2", "dev-1"), other}) {
    ASSERT_TRUE(CreateUseToken(t).has_value()) << t.Token;
  }

  auto byDevice = GetUserTokenByGuidAndDeviceId("u1", "dev-1");
  ASSERT_TRUE(byDevice);
  EXPECT_EQ(byDevice->Token, "t-a") << "the lowest of the device's tokens";
  EXPECT_EQ(byDevice->Ip, "10.0.0.2");
  EXPECT_EQ(byDevice->CreateTime, Now());
  EXPECT_FALSE(GetUserTokenByGuidAndDeviceId("u1", "dev-9"));

  std::vector<std::string> all;
  for (const auto& t : GetUserTokenByGuid("u1")) all.push_back(t.Token);
  EXPECT_EQ(all, (std::vector<std::string>{"t-a", "t-c", "t-d"}));
  EXPECT_TRUE(GetUserTokenByGuid("nobody").empty());

  EXPECT_TRUE(GetUserTokenByToken("t-e"));
  EXPECT_FALSE(GetUserTokenByToken("t-b"));
  ASSERT_TRUE(DelUserToken("t-e").has_value());
  EXPECT_FALSE(GetUserTokenByToken("t-e"));
  EXPECT_TRUE(DelUserToken("missing").has_value());

  // A token row that exists already is refused, and with it its log entry.
  const auto entries = Scalar("SELECT count(*) FROM user_activity_log");
  EXPECT_FALSE(CreateUseToken(Token("t-a", "u1", "dev-1")).has_value());
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_activity_log"), entries);
}

TEST_F(ActivityTest, LoginCodeLifecycleAndAge) {
  Open();
  ASSERT_TRUE(CreateLoginCode("code-1").has_value());
  auto dup = CreateLoginCode("code-1");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().IsConstraint());

  auto row = GetLoginCode("code-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Token, "");
  EXPECT_EQ(row->Status, 1);
  EXPECT_EQ(row->CreateTime, Now());
  EXPECT_FALSE(GetLoginCode("nope"));

  clock_.Advance(300s);
  EXPECT_EQ(CheckLoginCode("code-1"), logincodestatus::Pending);
  Properties set{{"token", db::Value(std::string("tok"))}};
  ASSERT_TRUE(UpdateLoginCodeProperties("code-1", set).has_value());
  EXPECT_EQ(db::AsInt(set.at("update_time")), Now()) << "the caller's table gets update_time";
  EXPECT_EQ(GetLoginCode("code-1")->UpdateTime, Now());
  EXPECT_EQ(CheckLoginCode("code-1"), logincodestatus::Success);
  clock_.Advance(1s);
  EXPECT_EQ(CheckLoginCode("code-1"), logincodestatus::Expired) << "expired although a token was stored";

  ASSERT_TRUE(CreateLoginCode("code-2").has_value());
  clock_.Advance(301s);
  EXPECT_EQ(CheckLoginCode("code-2"), logincodestatus::Expired);
  EXPECT_EQ(CheckLoginCode("code-3"), logincodestatus::Invalid);

  Properties bad{{"no_such_column", db::Value(std::int64_t{1})}};
  EXPECT_FALSE(UpdateLoginCodeProperties("code-2", bad).has_value());
  Properties none{};
  EXPECT_TRUE(UpdateLoginCodeProperties("missing", none).has_value());
}

// The login check calls a token alive by its newest log entry: the login
// writes that entry in the same step as the token, never through the queue.
TEST_F(ActivityTest, TokenHasItsEntryTheMomentTheLoginAnswersIt) {
  Options o = Opts();
  o.StartWriter = false;  // nothing in the background can help
  Open(o);
  ASSERT_TRUE(CreateUseToken(Token("fresh", "u1", "dev")).has_value());
  ASSERT_TRUE(GetUserTokenByToken("fresh"));
  auto last = GetLastActivityLogByToken("fresh");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->UserGuid, "u1");
  EXPECT_EQ(last->UpdateTime, Now());
  EXPECT_EQ(last->Path, "") << "only user guid, token and update time are read";

  // A login that answers an existing, lapsed token writes its entry at once.
  clock_.Advance(std::chrono::seconds(2592001));
  ASSERT_TRUE(PushActivityLog({.Token = "fresh", .UserGuid = "u1", .Path = std::string(LoginPath)}));
  EXPECT_EQ(GetLastActivityLogByToken("fresh")->UpdateTime, Now() - 2592001) << "a queued entry is not yet written";
  ASSERT_TRUE(LogActivityNow({.Token = "fresh", .UserGuid = "u1", .Path = std::string(LoginPath)}).has_value());
  EXPECT_EQ(GetLastActivityLogByToken("fresh")->UpdateTime, Now());

  ASSERT_TRUE(DelUserToken("fresh").has_value());
  EXPECT_FALSE(GetUserTokenByToken("fresh"));
  EXPECT_TRUE(GetLastActivityLogByToken("fresh")) << "the log outlives the token; the token row decides";
}

// A flood of one client's requests: repeated requests of a token on a route
// share one row for a minute from its first, the row's time moving to the
// latest, so the token's last activity stays exact while the log grows by a
// row per route a minute, not a row per request.
TEST_F(ActivityTest, RequestsOfATokenOnARouteShareARowForAMinute) {
  Open();
  const std::int64_t start = Now();
  const auto log = [&](const char* token, const char* path, const char* ip = "10.0.0.2") {
    ASSERT_TRUE(LogActivityNow({.Token = token, .UserGuid = "u1", .Path = path, .Ip = ip}).has_value());
  };
  const auto rows = [&](const char* token) {
    return Scalar("SELECT count(*) FROM user_activity_log WHERE token = ?", {db::Value(std::string(token))});
  };
  log("t1", "/a");
  clock_.Advance(30s);
  log("t1", "/a", "10.0.0.3");
  EXPECT_EQ(rows("t1"), 1);
  EXPECT_EQ(GetLastActivityLogByToken("t1")->UpdateTime, Now());
  EXPECT_EQ(Scalar("SELECT create_time FROM user_activity_log WHERE token = 't1'"), start);
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_activity_log WHERE token = 't1' AND ip = '10.0.0.3'"), 1);
  log("t1", "/b");
  log("t2", "/a");
  EXPECT_EQ(rows("t1"), 2) << "another route";
  EXPECT_EQ(rows("t2"), 1) << "another token";
  clock_.Advance(29s);
  log("t1", "/a");
  EXPECT_EQ(rows("t1"), 2);
  clock_.Advance(1s);
  log("t1", "/a");
  EXPECT_EQ(rows("t1"), 3) << "a minute after the row's first request";
  EXPECT_EQ(GetLastActivityLogByToken("t1")->UpdateTime, Now());

  // Through the queue and its writer, as the login check sends them.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(PushActivityLog({.Token = "flood", .UserGuid = "u1", .Path = "/v/api/v1/item/:guid"}));
  }
  ASSERT_TRUE(PushActivityLog({.Token = "after", .UserGuid = "u1", .Path = "/a"}));
  // One writer, entries in order: once the last is in, the flood is too.
  ASSERT_TRUE(Eventually([&] { return rows("after") == 1; }));
  EXPECT_EQ(rows("flood"), 1);
  EXPECT_EQ(GetLastActivityLogByToken("flood")->UpdateTime, Now());
}

// The row cap removes the oldest rows first, but never a token's newest:
// that row keeps the token valid, so one client's flood logs nobody out.
TEST_F(ActivityTest, TheRowCapKeepsEveryTokensNewestRow) {
  Options o = Opts();
  o.MaxLogRows = 50;
  Open(o);
  const auto log = [&](const std::string& token, const std::string& path) {
    ASSERT_TRUE(LogActivityNow({.Token = token, .UserGuid = "u1", .Path = path}).has_value());
  };
  const auto newest = [&](const std::string& token) {
    auto last = GetLastActivityLogByToken(token);
    return last ? last->UpdateTime : -1;
  };
  // Oldest of all: a token with three rows, one with two of the same time.
  const std::int64_t first = Now();
  for (const char* path : {"/a", "/b", "/c"}) log("old", path);
  for (const char* path : {"/a", "/b"}) log("tie", path);
  clock_.Advance(1min);
  const std::int64_t live = Now();
  for (int i = 0; i < 10; ++i) log("live" + std::to_string(i), "/a");
  // Then one client, a new row every minute.
  for (int i = 0; i < 200; ++i) {
    clock_.Advance(1min);
    log("flood", "/a");
  }
  ASSERT_EQ(Scalar("SELECT count(*) FROM user_activity_log"), 215);

  auto removed = TrimActivityLog();
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  EXPECT_EQ(*removed, 165);
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_activity_log"), 50);
  EXPECT_EQ(newest("old"), first);
  EXPECT_EQ(newest("tie"), first);
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_activity_log WHERE token IN ('old', 'tie')"), 2);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(newest("live" + std::to_string(i)), live) << i;
  EXPECT_EQ(newest("flood"), Now());

  // The writer keeps the cap on its own.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(PushActivityLog({.Token = "flood", .UserGuid = "u1", .Path = "/p" + std::to_string(i)}));
  }
  ASSERT_TRUE(Eventually([&] { return Scalar("SELECT count(*) FROM user_activity_log") == 50; }));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(newest("live" + std::to_string(i)), live) << i;
  EXPECT_EQ(newest("old"), first);
}

// A login loop cannot grow the database: a user keeps at most so many
// tokens per device (per address without a device id) and in all, those
// never used since their login going first; the token in use stays valid,
// and other users' tokens are not touched.
TEST_F(ActivityTest, LoginLoopsKeepTheDatabaseBoundedAndTheTokenInUse) {
  Options o = Opts();
  o.MaxTokensPerDevice = 5;
  o.MaxTokensPerUser = 20;
  Open(o);
  ASSERT_TRUE(CreateUseToken(Token("in-use", "u1", "")).has_value());
  ASSERT_TRUE(CreateUseToken(Token("other-user", "u2", "")).has_value());
  clock_.Advance(1h);
  ASSERT_TRUE(LogActivityNow({.Token = "in-use", .UserGuid = "u1", .Path = "/v/api/v1/item/list"}).has_value());
  const std::int64_t usedAt = Now();
  std::size_t removed = 0;
  for (int i = 0; i < 600; ++i) {
    clock_.Advance(1s);
    UserToken t = Token("loop-" + std::to_string(i), "u1", "");
    // The same address as the token in use, one device id, and new addresses.
    if (i % 3 == 1) t.DeviceId = "dev-x";
    if (i % 3 == 2) t.Ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    std::vector<std::string> gone;
    ASSERT_TRUE(CreateUseToken(t, i % 2 ? LoginPath : JellyfinLoginPath, &gone).has_value()) << i;
    removed += gone.size();
    ASSERT_EQ(std::count(gone.begin(), gone.end(), "in-use"), 0) << i;
  }
  EXPECT_EQ(removed, 600u + 1 - 20);
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_token WHERE user_guid = 'u1'"), 20);
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_token WHERE user_guid = 'u1' AND device_id = 'dev-x'"), 5);
  EXPECT_LE(Scalar("SELECT count(*) FROM user_activity_log"), 22);
  EXPECT_TRUE(GetUserTokenByToken("in-use"));
  auto last = GetLastActivityLogByToken("in-use");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->UpdateTime, usedAt);
  EXPECT_TRUE(GetUserTokenByToken("other-user"));
  EXPECT_TRUE(GetUserTokenByToken("loop-599")) << "the newest login stands";
}

// A token whose use is noted only with it (the Jellyfin API logs no rows)
// ranks as in use: it outlives a login loop, and among tokens in use the
// one used longest ago goes first, by its row or its log alike. A note
// never moves the time back, and one within the login's second lands after
// the login.
TEST_F(ActivityTest, TheCapsRankTokensByTheUseNotedWithThem) {
  Options o = Opts();
  o.MaxTokensPerUser = 4;
  Open(o);
  for (const char* token : {"player", "player-older", "app"}) {
    ASSERT_TRUE(CreateUseToken(Token(token, "u1", token), JellyfinLoginPath).has_value());
  }
  // Used within its login's second: noted a second after the login.
  ASSERT_TRUE(NoteTokenUse("player", Now()).has_value());
  EXPECT_EQ(GetUserTokenByToken("player")->UpdateTime, Now() + 1);
  clock_.Advance(1h);
  ASSERT_TRUE(NoteTokenUse("player-older", Now()).has_value());
  clock_.Advance(30min);
  ASSERT_TRUE(LogActivityNow({.Token = "app", .UserGuid = "u1", .Path = "/v/api/v1/item/list"}).has_value());
  clock_.Advance(30min);
  ASSERT_TRUE(NoteTokenUse("player", Now()).has_value());
  ASSERT_TRUE(NoteTokenUse("player", Now() - 60).has_value());
  EXPECT_EQ(GetUserTokenByToken("player")->UpdateTime, Now());
  EXPECT_TRUE(NoteTokenUse("no-such-token", Now()).has_value());
  std::vector<std::string> gone;
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(1s);
    std::vector<std::string> removed;
    const UserToken t = Token("loop-" + std::to_string(i), "u1", "dev-" + std::to_string(i));
    ASSERT_TRUE(CreateUseToken(t, LoginPath, &removed).has_value());
    gone.insert(gone.end(), removed.begin(), removed.end());
  }
  EXPECT_EQ(gone, (std::vector<std::string>{"loop-0", "loop-1", "loop-2", "loop-3"}));
  // Past a smaller cap only the token used last stays beside the new one;
  // the others go, listed in their rank.
  o.MaxTokensPerUser = 2;
  Open(o);
  ASSERT_TRUE(CreateUseToken(Token("last", "u1", "dev-last"), LoginPath, &gone).has_value());
  EXPECT_EQ(gone, (std::vector<std::string>{"app", "player-older", "loop-4"}));
  EXPECT_TRUE(GetUserTokenByToken("player"));
}

// Anyone may ask for TV login codes: past the cap the oldest go.
TEST_F(ActivityTest, LoginCodesAreCapped) {
  Options o = Opts();
  o.MaxLoginCodes = 5;
  Open(o);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(CreateLoginCode("code-" + std::to_string(i)).has_value()) << i;
  EXPECT_EQ(Scalar("SELECT count(*) FROM login_code"), 5);
  EXPECT_EQ(CheckLoginCode("code-49"), logincodestatus::Pending);
  EXPECT_EQ(CheckLoginCode("code-45"), logincodestatus::Pending);
  EXPECT_EQ(CheckLoginCode("code-44"), logincodestatus::Invalid);
}

// A large removal gives the disk back: the write-ahead log is cut.
TEST_F(ActivityTest, ALargeTrimTruncatesTheWriteAheadLog) {
  Options o = Opts();
  o.MaxLogRows = 100;
  o.StartWriter = false;
  Open(o);
  // 3000 rows of one token, in one statement, on a connection kept open (the
  // last one to close would remove the write-ahead log).
  auto raw = Raw();
  ASSERT_TRUE(raw->Exec(db::Sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
                                "INSERT INTO user_activity_log (token, user_guid, path, ip, create_time, update_time) "
                                "SELECT 'flood', 'u1', '/p' || i || printf('%.200c', 'x'), '', ? + i, ? + i FROM n"),
                        {db::Value(Now()), db::Value(Now())})
                  .has_value());
  const fs::path wal = File().string() + "-wal";
  ASSERT_GT(fs::file_size(wal), 0u);
  auto trimmed = TrimActivityLog();
  ASSERT_TRUE(trimmed.has_value()) << trimmed.error().Text();
  EXPECT_EQ(*trimmed, 2900);
  EXPECT_EQ(fs::file_size(wal), 0u);
}

}  // namespace
}  // namespace zelk::activity
