// The one configuration record, filled once at start-up and read-only after.
//
// Sources, lowest precedence first: the record's zero values, the built-in
// document (data/config.yaml, compiled in), the deployment's secrets.yaml in
// the root directory, command-line flags, then defaults for what is still
// unset.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "infra/zlog/zlog.h"

namespace zelk::config {

struct DatabaseConfig {
  std::string Driver;
  std::string Dsn;
  std::string Host;
  std::string User;
  std::string Password;
  std::string Port;
  std::string Database;
  // Most connections open at once ("maxactive"); 0 or less takes the
  // pool's default, never "no limit".
  std::int64_t MaxActive = 0;
  std::int64_t MaxIdle = 0;
  bool Logdebug = false;
};

struct ScrapConfig {
  std::string StreamUrl;
  std::string StreamSocket;
  std::string ItemUrl;
  std::string SubtitleUrl;
  std::int64_t ExtraSubtitleMaxFilesize = 0;
  // Bytes past which a text subtitle is refused at upload and not converted
  // when fetched ("subtitle_max_filesize"; 0 takes 64 MiB).
  std::int64_t SubtitleMaxFilesize = 0;
  std::int64_t SubtitleScrapConcurrent = 0;
  std::int64_t ImageScrapConcurrent = 0;
  std::int64_t ItemScrapConcurrent = 0;
  std::string ItemApikey;      // secret
  std::string SubtitleApikey;  // secret
  // The DNS server ("address" or "address:port") used when /etc/resolv.conf
  // lists none; empty keeps the HTTP client's own default.
  std::string DnsFallback;
};

struct WebConfig {
  bool SignValidateEnable = false;
  bool AllowIgnoreSignValidate = false;
  std::string FrontendApiKey;  // secret
  // Limits of the HTTP engine; 0 keeps the engine's default.
  std::int64_t MaxConnections = 0;
  std::int64_t MaxRequestLine = 0;
  std::int64_t MaxHeaderBytes = 0;
  std::int64_t MaxHeaderCount = 0;
  std::int64_t MaxBody = 0;
  std::int64_t MinBodyBytesPerSecond = 0;
  std::int64_t HeaderTimeoutMs = 0;
  std::int64_t KeepAliveTimeoutMs = 0;
  std::int64_t WriteTimeoutMs = 0;
};

struct UserConfig {
  std::int64_t TokenExpire = 0;  // seconds
};

struct ConfigData {
  std::string Version;
  std::int64_t Port = 0;
  DatabaseConfig DB;
  DatabaseConfig ActivityDB;
  ScrapConfig Scrap;
  std::int64_t ListLimit = 0;
  std::int64_t CacheMinutes = 0;
  std::string LogLevel;
  std::string LogDir;
  std::string LogFilePath;
  UserConfig User;
  std::string RootDir;
  std::string StaticDir;
  std::string RunMode;
  std::int64_t DebugPort = 0;
  std::int64_t FileMonitorLimit = 0;
  std::int64_t MaxProcs = 0;
  std::int64_t MemoryLimit = 0;
  WebConfig Web;
  std::string DefaultMetaDir;
  // Deployment secrets of secrets.yaml that are not configuration keys
  // (platform RPC app key, OAuth client, signing salts, ...), by key.
  std::map<std::string, std::string> Secrets;

  // A secret by key; empty when the deployment did not supply it.
  std::string Secret(std::string_view key) const;
};

// The parsed command line.
struct FlagParams {
  bool Version = false;
  bool Help = false;
  std::string RootDir;
  std::string Adsn;
  std::string Mdsn;
  std::string Stream;
  std::string Item;
  std::string Subtitle;
  std::int64_t ExtraSubtitleMaxFileSize = 0;
  std::string LogLevel;
  std::string LogDir;
  std::int64_t Port = 0;
  std::int64_t DebugPort = 0;
  std::int64_t UserExpire = 0;
  std::int64_t MemoryLimit = 150994944;
  std::int64_t MaxProcs = 8;
  std::int64_t FmonitorLimit = 0;
  std::string RunMode = "release";
  std::string StaticDir;
  std::string ZelkAppName;
  std::string ZelkUsername;
  std::string Meta;
};

// What the request-signature check of the application API works with.
struct SignSettings {
  std::string FrontendKey;
  bool Enabled = true;       // off only when the log level is exactly "debug"
  bool AllowIgnore = false;  // a request with header "ignore-sign: true" passes
};

std::string_view BuiltinDocument();

// Decodes a configuration document; unknown keys are ignored.
Expected<ConfigData> Decode(std::string_view yaml);

// Merges an owner-only secrets document into `config`: the configuration's
// secret keys, plus every other top-level text under ConfigData::Secrets.
Status MergeSecrets(ConfigData& config, std::string_view yaml);

// The environment variable a test or a demo that orders the scrapes sets:
// how many files are scraped at once (`item_scrap_concurrent`).
inline constexpr const char* kScrapConcurrencyVariable = "ZELK_SCRAP_CONCURRENCY";
// Replaces the scrape concurrency with `value`, the variable's (null: unset,
// nothing done). A value that is not a positive whole number changes
// nothing and fails with the line to log.
Status ApplyScrapConcurrency(ConfigData& config, const char* value);

// Builds the record from a document and the flags, with defaults, without
// touching the disk or the log. Secrets are not read here.
Expected<ConfigData> Build(const FlagParams& flags, std::string_view document);

// Creates "database" and "logs" under the root, then InitByPath.
Expected<ConfigData> Init(const FlagParams& flags, zlog::Logger& sqlLog);
// Builds the record, reads secrets.yaml and the scrape concurrency variable,
// opens the log file and `sqlLog` (the log of failed library-database
// statements, "zelk-sql.log" beside the process log: 100 MB, 3 old files,
// 15 days; on standard error until then), and narrows log permissions; the
// caller starts the diagnostic listener `DebugPort` asks for.
// Answers the record, which the caller owns and binds for the forwards
// below. Fails only when the built-in document cannot be read.
Expected<ConfigData> InitByPath(const FlagParams& flags, zlog::Logger& sqlLog);

// What the request-signature check derives from a record: on unless the log
// level is exactly "debug".
SignSettings SignSettingsOf(const ConfigData& config);

// The record the process reads through Get() for as long as the binding
// lives (bindings nest, syncx::Bound). The process binds the one Init built
// before any reader runs; without a binding Get() answers an empty record.
using ConfigBinding = syncx::Bound<const ConfigData>::Binding;
ConfigBinding BindConfig(const ConfigData& config);
// A record and its binding, as the process keeps it.
using BoundConfig = syncx::BoundObject<const ConfigData, BindConfig>;

// The bound record. Read-only.
const ConfigData& Get();

// `name` in log_dir when set, else in "<root>/logs".
std::string GetLogFilePath(std::string_view name);
std::string GetLogFilePath(const ConfigData& config, std::string_view name);

}  // namespace zelk::config

namespace zelk::config {

// The platform user and application the server acts for, known once the
// platform RPC client answered; the process binds it before any reader
// starts. Without a binding Platform() answers an empty identity (uid 0).
struct PlatformIdentity {
  std::int64_t Uid = 0;
  std::string Username;
  std::string AppName;
};
const PlatformIdentity& Platform();
using PlatformBinding = syncx::Bound<const PlatformIdentity>::Binding;
PlatformBinding BindPlatform(const PlatformIdentity& identity);
using BoundPlatform = syncx::BoundObject<const PlatformIdentity, BindPlatform>;

}  // namespace zelk::config
