// The command line and the configuration it patches.
#include "main/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"

namespace zelk::startup {
namespace {

using ::testing::HasSubstr;

// Runs the arguments through the same two steps for each test, parsing and then building on the
// builtin document, so the tests see the finished configuration and not the raw flags.
config::ConfigData Configure(const std::vector<std::string>& args) {
  // A fixed root makes the expected paths independent of where the tests run. It goes first
  // because parsing stops at the first argument that is not a flag.
  std::vector<std::string> all = {"-root", "/srv/root"};
  all.insert(all.end(), args.begin(), args.end());
  FlagParse parsed = GetConfigFromFlag(all);
  EXPECT_EQ(parsed.outcome, FlagOutcome::Run) << parsed.message;
  auto built = config::Build(parsed.params, config::BuiltinDocument());
  EXPECT_TRUE(built.has_value());
  // A failed build is already recorded above; the empty configuration lets the caller go on
  // without reading a missing value.
  return built.value_or(config::ConfigData{});
}

TEST(Configuration, DefaultsWithoutFlags) {
  config::ConfigData c = Configure({});
  EXPECT_EQ(c.Port, 8005);
  EXPECT_EQ(c.RunMode, "release");
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.ListLimit, 500);
  EXPECT_EQ(c.User.TokenExpire, 2592000);
  // Four times 1024 cubed, one more than an unsigned 32-bit number can hold, so the field has to
  // be wider.
  EXPECT_EQ(c.Scrap.ExtraSubtitleMaxFilesize, 4294967296);
  EXPECT_EQ(c.Scrap.ImageScrapConcurrent, 15);
  EXPECT_EQ(c.Scrap.SubtitleScrapConcurrent, 15);
  EXPECT_EQ(c.Scrap.ItemScrapConcurrent, 15);
  EXPECT_EQ(c.FileMonitorLimit, 40000);
  EXPECT_EQ(c.MaxProcs, 8);
  // Without -static the root itself is the static folder.
  EXPECT_EQ(c.StaticDir, "/srv/root");
  EXPECT_EQ(c.DebugPort, 0);
  EXPECT_EQ(c.Version, "0.8.58");
  EXPECT_EQ(c.Scrap.StreamSocket, "/var/run/mediasrv.socket");
  // Relative database paths are placed under the root; the activity one below keeps its query part
  // unchanged.
  EXPECT_EQ(c.DB.Dsn, "/srv/root/database/rerivizir.db");
  EXPECT_EQ(c.ActivityDB.Dsn, "/srv/root/database/zelkactivity.db?_cache_size=-2000&cache=shared&_busy_timeout=15000");
  // The pool limits reach the record under the file's own key names.
  EXPECT_EQ(c.DB.MaxActive, 10);
  EXPECT_EQ(c.ActivityDB.MaxActive, 10);
  EXPECT_FALSE(c.DB.Logdebug);
  EXPECT_EQ(c.DefaultMetaDir, "");
  EXPECT_EQ(config::GetLogFilePath(c, "zelk-media.log"), "/srv/root/logs/zelk-media.log");
}

TEST(Configuration, FlagsPatchWhenGiven) {
  // Zero and negative ports count as not given and leave 8005. An empty run-mode is different: it
  // turns into "debug", not the default "release". A relative -adsn is joined to the root and
  // cleaned, so rel/../x/a.db becomes /srv/root/x/a.db. -mdsn is accepted but does not move the
  // media database.
  struct Case {
    std::vector<std::string> args;
    std::function<void(const config::ConfigData&)> check;
  } cases[] = {
      {{"-port=0"}, [](const auto& c) { EXPECT_EQ(c.Port, 8005); }},
      {{"-port", "-5"}, [](const auto& c) { EXPECT_EQ(c.Port, 8005); }},
      {{"--port", "9000"}, [](const auto& c) { EXPECT_EQ(c.Port, 9000); }},
      {{"-run-mode="}, [](const auto& c) { EXPECT_EQ(c.RunMode, "debug"); }},
      {{"-run-mode", "test"}, [](const auto& c) { EXPECT_EQ(c.RunMode, "test"); }},
      {{"-log-level", "DEBUG"}, [](const auto& c) { EXPECT_EQ(c.LogLevel, "DEBUG"); }},
      {{"-adsn", "/abs/a.db"}, [](const auto& c) { EXPECT_EQ(c.ActivityDB.Dsn, "/abs/a.db"); }},
      {{"-adsn", "rel/../x/a.db"}, [](const auto& c) { EXPECT_EQ(c.ActivityDB.Dsn, "/srv/root/x/a.db"); }},
      {{"-mdsn", "/elsewhere.db"}, [](const auto& c) { EXPECT_EQ(c.DB.Dsn, "/srv/root/database/rerivizir.db"); }},
      {{"-meta", "/vol1/meta"}, [](const auto& c) { EXPECT_EQ(c.DefaultMetaDir, "/vol1/meta"); }},
      {{"-log-dir", "/var/log/z"},
       [](const auto& c) { EXPECT_EQ(config::GetLogFilePath(c, "zelk-media.log"), "/var/log/z/zelk-media.log"); }},
      {{"-user-expire", "60", "-fmonitor-limit", "10", "-mac-proc", "0"},
       [](const auto& c) {
         EXPECT_EQ(c.User.TokenExpire, 60);
         EXPECT_EQ(c.FileMonitorLimit, 10);
         // -mac-proc 0 leaves the default, just as port 0 does.
         EXPECT_EQ(c.MaxProcs, 8);
       }},
      {{"-extra-subtitle-max-filesize", "1024", "-stream", "http://127.0.0.1:1", "-static", "/web"},
       [](const auto& c) {
         EXPECT_EQ(c.Scrap.ExtraSubtitleMaxFilesize, 1024);
         // An http address given to -stream lands in StreamUrl, a separate field from the
         // default's StreamSocket.
         EXPECT_EQ(c.Scrap.StreamUrl, "http://127.0.0.1:1");
         EXPECT_EQ(c.StaticDir, "/web");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    c.check(Configure(c.args));
  }
}

TEST(Configuration, SignatureCheckIsOffOnlyForExactDebugLevel) {
  EXPECT_EQ(Configure({"-log-level", "debug"}).LogLevel, "debug");
  // The level is compared with its case: "debug" turns the check off, while "DEBUG" is kept as
  // written and leaves it on.
  EXPECT_FALSE(config::SignSettingsOf(Configure({"-log-level", "debug"})).Enabled);
  EXPECT_TRUE(config::SignSettingsOf(Configure({"-log-level", "DEBUG"})).Enabled);
  EXPECT_FALSE(config::SignSettingsOf(Configure({"-log-level", "DEBUG"})).AllowIgnore);
}

TEST(Configuration, SecretsFillKeysAndOwnEntries) {
  config::ConfigData c = Configure({});
  // Known keys inside a section fill the matching fields, while the top-level entry is looked up
  // by name through Secret.
  ASSERT_TRUE(config::MergeSecrets(c, "web:\n  frontend-api-key: K1\nscrap:\n  item_apikey: K2\n"
                                       "zelk_rpc_appkey: APPKEY\n"));
  EXPECT_EQ(c.Web.FrontendApiKey, "K1");
  EXPECT_EQ(c.Scrap.ItemApikey, "K2");
  EXPECT_EQ(c.Secret("zelk_rpc_appkey"), "APPKEY");
  // An unknown name gives an empty string, so a caller cannot tell it from an entry that is empty.
  EXPECT_EQ(c.Secret("missing"), "");
  // The document has to be a mapping at its top; a list is refused.
  EXPECT_FALSE(config::MergeSecrets(c, "- just\n- a list\n"));
}

// The scrape concurrency is no secret: the secrets document leaves it, and
// only a positive whole number in its environment variable replaces it.
TEST(Configuration, ScrapeConcurrencyComesFromItsVariableOnly) {
  config::ConfigData c = Configure({});
  ASSERT_TRUE(config::MergeSecrets(c, "scrap:\n  item_scrap_concurrent: 1\n"));
  EXPECT_EQ(c.Scrap.ItemScrapConcurrent, 15);

  // Null stands for a variable that is not set, as getenv reports it, and is no error. An empty
  // string, tried below, is a value and is refused.
  EXPECT_TRUE(config::ApplyScrapConcurrency(c, nullptr));
  EXPECT_EQ(c.Scrap.ItemScrapConcurrent, 15);
  EXPECT_TRUE(config::ApplyScrapConcurrency(c, "2"));
  EXPECT_EQ(c.Scrap.ItemScrapConcurrent, 2);
  // The whole text must be one positive number: trailing letters, a leading space and a value too
  // large for an integer all fail.
  for (const char* bad : {"", "0", "-3", "two", "2x", " 2", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    const auto s = config::ApplyScrapConcurrency(c, bad);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Text(), HasSubstr("ZELK_SCRAP_CONCURRENCY"));
    // A refused value changes nothing: the 2 set before the loop stays, and the default does not
    // come back.
    EXPECT_EQ(c.Scrap.ItemScrapConcurrent, 2);
  }
}

TEST(CommandLine, Outcomes) {
  EXPECT_EQ(GetConfigFromFlag({"-version"}).outcome, FlagOutcome::PrintVersion);
  // A boolean flag can be switched off with =false, so giving the flag's name is not enough to
  // print the version.
  EXPECT_EQ(GetConfigFromFlag({"-version=false"}).outcome, FlagOutcome::Run);
  EXPECT_EQ(GetConfigFromFlag({"-help"}).outcome, FlagOutcome::PrintHelp);
  EXPECT_EQ(GetConfigFromFlag({"-h"}).outcome, FlagOutcome::PrintHelp);
  FlagParse bad = GetConfigFromFlag({"-nope"});
  EXPECT_EQ(bad.outcome, FlagOutcome::Error);
  EXPECT_EQ(bad.message, "flag provided but not defined: -nope");
  // Parsing stops at the first argument that is not a flag.
  FlagParse stop = GetConfigFromFlag({"-port", "1", "extra", "-nope"});
  // 1 is taken as the value of -port, then "extra" ends the parsing, so the undefined -nope behind
  // it raises no error.
  EXPECT_EQ(stop.outcome, FlagOutcome::Run);
  EXPECT_EQ(stop.params.Port, 1);
  // No -root is given here, so the working directory has filled it.
  EXPECT_FALSE(GetConfigFromFlag({}).params.RootDir.empty());
}

TEST(CommandLine, UsageTextLayout) {
  std::string usage = UsageText("/bin/zm");
  EXPECT_TRUE(usage.starts_with("Usage: /bin/zm [OPTIONS]\n    -version\n            show version\n    -help\n")) << usage;
  EXPECT_THAT(usage, HasSubstr("    -port\n            set service port, default is 8005\n"));
  for (const char* hidden : {"debug-port", "memory", "mac-proc", "run-mode"}) {
    // These flags work but stay out of the usage text. The dash before and the line break after
    // limit the search to option lines, so the word "memory" in a description would not count.
    EXPECT_THAT(usage, ::testing::Not(HasSubstr(std::string("-") + hidden + "\n")));
  }
}

}  // namespace
}  // namespace zelk::startup
