/*
 * Turns the program's arguments into a FlagParse: the parser writes option values straight into
 * its params, and its outcome tells the caller whether to run, print something or stop. Nothing is
 * printed here and the process is not ended; the usage text is only built as a string. A help or
 * error result from the parser returns before the working directory is looked up, and the version
 * and help flags are weighed last.
 */
#include "main/flags.h"

#include <unistd.h>

#include <climits>

#include "infra/flagset/flagset.h"

namespace zelk::startup {

std::string UsageText(const std::string& programPath) {
  // Kept by hand apart from the registrations in GetConfigFromFlag, so a new option needs an entry
  // in both. debug-port, memory, mac-proc and run-mode are accepted but not listed.
  static const std::pair<const char*, const char*> kOptions[] = {
      {"version", "show version"},
      {"help", "show usage"},
      {"root", "set runtime root dir, default is current dir"},
      {"mdsn", "set media db sqlite dsn"},
      {"adsn", "set activity db sqlite dsn"},
      {"log-level", "set log level, default is info"},
      {"log-dir", "set log dir, default is ${root}/logs"},
      {"port", "set service port, default is 8005"},
      {"user-expire", "set user login token expire interval in seconds, default is 2592000"},
      {"fmonitor-limit", "set file monitor dir count limit, default is 40000"},
      {"extra-subtitle-max-filesize", "set extra subtitle file size limit in bytes, default is 4294967296(4GB)"},
      {"static", "set web static dir"},
      {"stream", "set transcode stream service socket"},
      {"item", "set item scrap service url"},
      {"subtitle", "set subtitle scrap service url"},
      {"zelk-appname", "set zelk appname"},
      {"zelk-username", "set zelk username"},
      {"meta", "set meta dir"},
  };
  std::string out = "Usage: " + programPath + " [OPTIONS]\n";
  for (const auto& [name, description] : kOptions) {
    out += "    -";
    out += name;
    out += "\n            ";
    out += description;
    out += "\n";
  }
  return out;
}

FlagParse GetConfigFromFlag(const std::vector<std::string>& args) {
  FlagParse result;
  // A reference into result: the flags below store through pointers to its fields, so result must
  // stay in place until Parse is done.
  config::FlagParams& p = result.params;
  flagset::FlagSet flags;
  flags.Bool("version", &p.Version);
  flags.Bool("help", &p.Help);
  flags.String("root", &p.RootDir);
  flags.String("mdsn", &p.Mdsn);
  flags.String("adsn", &p.Adsn);
  flags.Int64("extra-subtitle-max-filesize", &p.ExtraSubtitleMaxFileSize);
  flags.String("log-level", &p.LogLevel);
  flags.String("log-dir", &p.LogDir);
  flags.Int64("port", &p.Port);
  flags.Int64("debug-port", &p.DebugPort);
  flags.Int64("user-expire", &p.UserExpire);
  flags.String("stream", &p.Stream);
  flags.String("item", &p.Item);
  flags.String("subtitle", &p.Subtitle);
  flags.Int64("fmonitor-limit", &p.FmonitorLimit);
  flags.Int64("memory", &p.MemoryLimit);
  flags.Int64("mac-proc", &p.MaxProcs);
  flags.String("run-mode", &p.RunMode);
  flags.String("static", &p.StaticDir);
  flags.String("zelk-appname", &p.ZelkAppName);
  flags.String("zelk-username", &p.ZelkUsername);
  flags.String("meta", &p.Meta);

  flagset::ParseResult parsed = flags.Parse(args);
  if (parsed.status == flagset::ParseStatus::Help) {
    result.outcome = FlagOutcome::PrintHelp;
    return result;
  }
  if (parsed.status == flagset::ParseStatus::Error) {
    result.outcome = FlagOutcome::Error;
    result.message = parsed.message;
    return result;
  }
  // Also true for an explicitly empty -root=, which therefore means the working directory too.
  if (p.RootDir.empty()) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      result.outcome = FlagOutcome::Error;
      result.message = "can not get pwd";
      // The arguments are not at fault here, so the usage text would be no help.
      result.withUsage = false;
      return result;
    }
    p.RootDir = cwd;
  }
  // With both flags given, version wins over help.
  if (p.Version) {
    result.outcome = FlagOutcome::PrintVersion;
  } else if (p.Help) {
    result.outcome = FlagOutcome::PrintHelp;
  }
  return result;
}

}  // namespace zelk::startup
