/*
 * Turns the built-in YAML document, the flags, the secrets file and one environment variable into
 * a single ConfigData and opens the logs with it. Init makes the folders and calls InitByPath,
 * which runs Build (Decode, flags, defaults, paths), then LoadSecrets and ApplyScrapConcurrency,
 * so what these two set replaces what Build left. Problems they meet are collected and written
 * once the log is open. The finished record is returned, and readers see it through Get() only
 * after the caller binds it with BindConfig.
 */
#include "internal/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "infra/filex/filex.h"
#include "infra/zlog/zlog.h"
#include "internal/util/dirs.h"

namespace zelk::config {
namespace {

namespace fs = std::filesystem;

syncx::Bound<const ConfigData> boundConfig;
syncx::Bound<const PlatformIdentity> boundPlatform;

// Leaves `out` as it was when the key is missing or null. The truth test must come before
// IsNull(), which throws on the invalid node a missing key yields. A value of the wrong type
// throws YAML::Exception, which Decode and MergeSecrets turn into a failure; a new caller has to
// catch it too.
template <typename T>
void Read(const YAML::Node& node, const char* key, T& out) {
  if (!node.IsMap()) return;
  const YAML::Node value = node[key];
  if (value && !value.IsNull()) out = value.as<T>();
}

void ReadDatabase(const YAML::Node& node, DatabaseConfig& db) {
  if (!node || !node.IsMap()) return;
  Read(node, "driver", db.Driver);
  Read(node, "dsn", db.Dsn);
  Read(node, "host", db.Host);
  Read(node, "user", db.User);
  Read(node, "password", db.Password);
  Read(node, "port", db.Port);
  Read(node, "database", db.Database);
  // The keys as the configuration file spells them.
  Read(node, "maxactive", db.MaxActive);
  Read(node, "maxidle", db.MaxIdle);
  Read(node, "logdebug", db.Logdebug);
}

void ReadScrap(const YAML::Node& node, ScrapConfig& s) {
  if (!node || !node.IsMap()) return;
  Read(node, "stream_url", s.StreamUrl);
  Read(node, "stream_socket", s.StreamSocket);
  Read(node, "item_url", s.ItemUrl);
  Read(node, "subtitle_url", s.SubtitleUrl);
  Read(node, "extra_subtitle_max_filesize", s.ExtraSubtitleMaxFilesize);
  Read(node, "subtitle_max_filesize", s.SubtitleMaxFilesize);
  Read(node, "subtitle_scrap_concurrent", s.SubtitleScrapConcurrent);
  Read(node, "image_scrap_concurrent", s.ImageScrapConcurrent);
  Read(node, "item_scrap_concurrent", s.ItemScrapConcurrent);
  // The two API keys may also come from the secrets file, whose values are merged later and
  // replace these.
  Read(node, "item_apikey", s.ItemApikey);
  Read(node, "subtitle_apikey", s.SubtitleApikey);
  Read(node, "dns_fallback", s.DnsFallback);
}

void ReadWeb(const YAML::Node& node, WebConfig& w) {
  if (!node || !node.IsMap()) return;
  Read(node, "sign-validate-enable", w.SignValidateEnable);
  Read(node, "allow-ignore-sign-validate", w.AllowIgnoreSignValidate);
  Read(node, "frontend-api-key", w.FrontendApiKey);
  Read(node, "max-connections", w.MaxConnections);
  Read(node, "max-request-line", w.MaxRequestLine);
  Read(node, "max-header-bytes", w.MaxHeaderBytes);
  Read(node, "max-header-count", w.MaxHeaderCount);
  Read(node, "max-body", w.MaxBody);
  Read(node, "min-body-rate", w.MinBodyBytesPerSecond);
  Read(node, "header-timeout-ms", w.HeaderTimeoutMs);
  Read(node, "keep-alive-timeout-ms", w.KeepAliveTimeoutMs);
  Read(node, "write-timeout-ms", w.WriteTimeoutMs);
}

// An absolute path is kept; a relative one goes under the root and is normalised by text alone,
// without looking at the disk: root "/srv/app" with "database/../a.db" gives "/srv/app/a.db".
std::string JoinRoot(const std::string& root, const std::string& dsn) {
  if (dsn.starts_with("/")) return dsn;
  return (fs::path(root) / dsn).lexically_normal().string();
}

// Reads secrets.yaml under the root when present and owner-only. Problems are
// returned as log lines for after the log is open.
std::vector<std::string> LoadSecrets(ConfigData& config) {
  std::vector<std::string> problems;
  const std::string path = (fs::path(config.RootDir) / "secrets.yaml").string();
  struct stat st {};
  // A file that is absent, or cannot be looked up, is no problem: secrets are optional.
  if (::stat(path.c_str(), &st) != 0) return problems;
  // Tests the six group and others bits: mode 0640 leaves 040 and the file is refused, 0600 leaves
  // 0 and it is read.
  if ((st.st_mode & 077) != 0) {
    problems.push_back("secrets file " + path + " may be read by group or others; ignored");
    return problems;
  }
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  // Tests the file stream, so a failed open is caught here. An empty file sets the fail bit on
  // `buffer` only, and its empty text then merges as a document with nothing in it.
  if (!in) {
    problems.push_back("secrets file " + path + " cannot be read");
    return problems;
  }
  if (auto s = MergeSecrets(config, buffer.str()); !s) {
    problems.push_back("secrets file " + path + " cannot be decoded: " + s.error().Text());
  }
  return problems;
}

}  // namespace

std::string ConfigData::Secret(std::string_view key) const {
  auto it = Secrets.find(std::string(key));
  return it == Secrets.end() ? std::string() : it->second;
}

Expected<ConfigData> Decode(std::string_view yaml) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    ConfigData c;
    if (root.IsNull()) return c;
    if (!root.IsMap()) return Fail("configuration document is not a mapping");
    Read(root, "version", c.Version);
    Read(root, "port", c.Port);
    ReadDatabase(root["database"], c.DB);
    ReadDatabase(root["activitydb"], c.ActivityDB);
    ReadScrap(root["scrap"], c.Scrap);
    Read(root, "list_limit", c.ListLimit);
    Read(root, "cache_minutes", c.CacheMinutes);
    Read(root, "log_level", c.LogLevel);
    Read(root, "log_dir", c.LogDir);
    Read(root, "log_file_path", c.LogFilePath);
    if (YAML::Node user = root["user"]; user && user.IsMap()) Read(user, "token_expire", c.User.TokenExpire);
    Read(root, "run_mode", c.RunMode);
    Read(root, "debug_port", c.DebugPort);
    Read(root, "file_monitor_limit", c.FileMonitorLimit);
    ReadWeb(root["web"], c.Web);
    Read(root, "default_meta_dir", c.DefaultMetaDir);
    return c;
  } catch (const YAML::Exception& e) {
    return Fail(std::string("decode configuration: ") + e.what());
  }
}

Status MergeSecrets(ConfigData& config, std::string_view yaml) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (root.IsNull()) return {};
    if (!root.IsMap()) return Fail("secrets document is not a mapping");
    if (YAML::Node web = root["web"]; web && web.IsMap()) Read(web, "frontend-api-key", config.Web.FrontendApiKey);
    if (YAML::Node scrap = root["scrap"]; scrap && scrap.IsMap()) {
      Read(scrap, "item_apikey", config.Scrap.ItemApikey);
      Read(scrap, "subtitle_apikey", config.Scrap.SubtitleApikey);
    }
    // Takes top-level scalars only, so "web" and "scrap" mappings read above are passed over, as
    // are lists and nulls. A key already in Secrets is overwritten.
    for (const auto& kv : root) {
      if (!kv.second.IsScalar()) continue;
      config.Secrets[kv.first.as<std::string>()] = kv.second.as<std::string>();
    }
    return {};
  } catch (const YAML::Exception& e) {
    return Fail(std::string("decode secrets: ") + e.what());
  }
}

Status ApplyScrapConcurrency(ConfigData& config, const char* value) {
  if (value == nullptr) return {};
  const std::string_view text(value);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars takes no leading blank or plus sign, and stopping short of the end is refused: "12"
  // gives 12, while "12x", "", "0" and a number past 64 bits all fail before the record is
  // touched.
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0)
    return Fail(fmt::format("{}=\"{}\" is not a positive whole number; the scrape concurrency stays {}",
                            kScrapConcurrencyVariable, text, config.Scrap.ItemScrapConcurrent));
  config.Scrap.ItemScrapConcurrent = n;
  return {};
}

Expected<ConfigData> Build(const FlagParams& flags, std::string_view document) {
  auto decoded = Decode(document);
  if (!decoded) return decoded;
  ConfigData c = std::move(*decoded);

  c.RootDir = flags.RootDir;
  // From here on a flag counts only when non-empty or above 0, so passing 0 cannot undo a
  // document's value. RunMode starts as "release" in FlagParams, so it replaces the document's
  // run_mode unless the caller empties it.
  if (!flags.Adsn.empty()) c.ActivityDB.Dsn = flags.Adsn;
  if (flags.ExtraSubtitleMaxFileSize > 0) c.Scrap.ExtraSubtitleMaxFilesize = flags.ExtraSubtitleMaxFileSize;
  if (!flags.LogLevel.empty()) c.LogLevel = flags.LogLevel;
  if (!flags.LogDir.empty()) c.LogDir = flags.LogDir;
  if (flags.Port > 0) c.Port = flags.Port;
  if (flags.DebugPort > 0) c.DebugPort = flags.DebugPort;
  if (flags.UserExpire > 0) c.User.TokenExpire = flags.UserExpire;
  if (!flags.Stream.empty()) c.Scrap.StreamUrl = flags.Stream;
  if (!flags.Item.empty()) c.Scrap.ItemUrl = flags.Item;
  if (!flags.Subtitle.empty()) c.Scrap.SubtitleUrl = flags.Subtitle;
  if (flags.FmonitorLimit > 0) c.FileMonitorLimit = flags.FmonitorLimit;
  if (flags.MemoryLimit > 0) c.MemoryLimit = flags.MemoryLimit;
  if (flags.MaxProcs > 0) c.MaxProcs = flags.MaxProcs;
  if (!flags.RunMode.empty()) c.RunMode = flags.RunMode;
  if (!flags.StaticDir.empty()) c.StaticDir = flags.StaticDir;

  // The library database always lies where `host` says for sqlite3; the
  // mdsn flag is accepted for compatibility and otherwise ignored.
  if (c.DB.Driver == "sqlite3") c.DB.Dsn = c.DB.Host;

  // Only an exact 0 takes this default, 20 GiB (20 * 2^30); a negative value stays. The numeric
  // defaults below, apart from the token lifetime, replace negatives as well.
  if (c.Scrap.ExtraSubtitleMaxFilesize == 0) c.Scrap.ExtraSubtitleMaxFilesize = 21474836480;
  if (c.Scrap.SubtitleMaxFilesize <= 0) c.Scrap.SubtitleMaxFilesize = std::int64_t{64} << 20;
  // 30 days in seconds: 30 * 86400.
  if (c.User.TokenExpire == 0) c.User.TokenExpire = 2592000;
  if (c.FileMonitorLimit <= 0) c.FileMonitorLimit = 40000;
  if (c.Scrap.ImageScrapConcurrent <= 0) c.Scrap.ImageScrapConcurrent = 15;
  if (c.Scrap.ItemScrapConcurrent <= 0) c.Scrap.ItemScrapConcurrent = 13;
  if (c.Scrap.SubtitleScrapConcurrent <= 0) c.Scrap.SubtitleScrapConcurrent = 15;
  if (c.StaticDir.empty()) c.StaticDir = c.RootDir;
  if (c.MaxProcs <= 0) c.MaxProcs = 8;

  c.DefaultMetaDir = flags.Meta;

  // Runs after the sqlite3 line above, so a relative `host` also ends up under the root.
  c.DB.Dsn = JoinRoot(c.RootDir, c.DB.Dsn);
  c.ActivityDB.Dsn = JoinRoot(c.RootDir, c.ActivityDB.Dsn);
  return c;
}

std::string GetLogFilePath(const ConfigData& config, std::string_view name) {
  if (!config.LogDir.empty()) return (fs::path(config.LogDir) / name).string();
  return config.RootDir + "/logs/" + std::string(name);
}

// Depends on the bound record; with none, the empty root gives "/logs/" plus the name.
std::string GetLogFilePath(std::string_view name) {
  return GetLogFilePath(Get(), name);
}

Expected<ConfigData> Init(const FlagParams& flags, zlog::Logger& sqlLog) {
  // Done first because InitByPath opens its logs in the second folder when no log folder is
  // configured.
  util::CheckAndMkdir((fs::path(flags.RootDir) / "database").string());
  util::CheckAndMkdir((fs::path(flags.RootDir) / "logs").string());
  return InitByPath(flags, sqlLog);
}

// Copies the frontend key, so it has to run after the secrets are merged. The level is compared as
// written: "DEBUG" leaves the check on.
SignSettings SignSettingsOf(const ConfigData& config) {
  return SignSettings{
      .FrontendKey = config.Web.FrontendApiKey, .Enabled = config.LogLevel != "debug", .AllowIgnore = false};
}

Expected<ConfigData> InitByPath(const FlagParams& flags, zlog::Logger& sqlLog) {
  auto built = Build(flags, BuiltinDocument());
  if (!built) return Fail(built.error());
  ConfigData config = std::move(*built);
  // The secrets and the variable are read before the log has its file and level, so their
  // complaints wait in `problems`.
  std::vector<std::string> problems = LoadSecrets(config);
  if (auto s = ApplyScrapConcurrency(config, std::getenv(kScrapConcurrencyVariable)); !s)
    problems.push_back(s.error().Text());
  const SignSettings sign = SignSettingsOf(config);

  auto& logger = zlog::Logger::Default();
  // A log folder named by the flag or the file may not exist yet; without it
  // the log would stay on standard error, which the platform does not keep.
  if (!config.LogDir.empty()) util::CheckAndMkdir(config.LogDir);
  const std::string logPath = GetLogFilePath(config, "zelk-media.log");
  std::string openError;
  // A log that cannot be opened is reported and start-up goes on; the same holds for the SQL log
  // below.
  if (!logger.Open(logPath, zlog::RotationOptions{}, &openError)) {
    zlog::Error("open log file {}: {}", logPath, openError);
  }
  logger.SetLevel(zlog::ParseLevel(config.LogLevel));

  // ENOENT is let pass: after a failed open there may be no file to narrow.
  if (::chmod(logPath.c_str(), 0600) != 0 && errno != ENOENT) {
    zlog::Warn("failed to set log file permission: {}", std::strerror(errno));
  }
  // Must name the same folder as GetLogFilePath picks, or the permissions of another one would be
  // changed.
  const std::string logDir = config.LogDir.empty() ? config.RootDir + "/logs" : config.LogDir;
  if (auto s = filex::RemoveGroupOthersPermissionsWithOptions(logDir); !s) {
    zlog::Warn("failed to set logs directory permission: {}", s.error().Text());
  }
  const std::string sqlPath = GetLogFilePath(config, "zelk-sql.log");
  if (!sqlLog.Open(sqlPath, zlog::RotationOptions{.maxBackups = 3, .maxAge = std::chrono::hours(24 * 15)},
                   &openError)) {
    zlog::Error("open log file {}: {}", sqlPath, openError);
  }
  sqlLog.SetLevel(zlog::ParseLevel(config.LogLevel));
  for (const auto& problem : problems) zlog::Error("{}", problem);
  if (!sign.Enabled) zlog::Warn("request signature check is off because the log level is debug");

  return config;
}

ConfigBinding BindConfig(const ConfigData& config) {
  return {boundConfig, config};
}

// The function-local record gives a valid reference when nothing is bound. The reference names the
// record bound at the time of the call and does not follow a later binding.
const ConfigData& Get() {
  static const ConfigData empty;
  const ConfigData* bound = boundConfig.Get();
  return bound != nullptr ? *bound : empty;
}

const PlatformIdentity& Platform() {
  static const PlatformIdentity empty;
  const PlatformIdentity* bound = boundPlatform.Get();
  return bound != nullptr ? *bound : empty;
}

PlatformBinding BindPlatform(const PlatformIdentity& identity) {
  return {boundPlatform, identity};
}

}  // namespace zelk::config
