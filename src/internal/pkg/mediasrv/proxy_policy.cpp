/*
 * Decides whether a client's media command may be sent and rewrites the file it names. The "req"
 * text is looked up in three fixed sets: administrator commands depend on the caller's flag,
 * play-link commands pass unchanged, and file commands must first yield a path, which handOver
 * turns into the name to send. A command in none of the sets is refused, so a new one stays closed
 * until it is listed here.
 */
#include "internal/pkg/mediasrv/proxy_policy.h"

#include <set>
#include <string_view>

#include "internal/model/zelkerror/zelkerror.h"

namespace zelk::mediasrv {
namespace {

// Playback commands that name a media file.
const std::set<std::string, std::less<>> kFileCommands = {"media.getPlayLink", "media.query", "media.download"};
// Playback commands that name only a play link the service issued.
const std::set<std::string, std::less<>> kPlayLinkCommands = {"media.record", "media.quit"};
// The service's settings and facts, for the administrator's settings pages.
const std::set<std::string, std::less<>> kAdminCommands = {"media.gpuInfo",     "media.gpuSetting",  "media.cpuInfo",
                                                           "media.cpuSetting",  "media.queryConfig", "media.setConfig",
                                                           "media.getCacheDir", "media.version"};

std::string Text(const OrderedJson& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An absolute path without "." or ".." segments, so that a folder check on
// it cannot be walked around.
bool CleanAbsolute(std::string_view path) {
  // A NUL is refused because C file calls would end the path there.
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 1;
  // The bound includes size() so that a path ending in a slash yields one last, empty segment.
  // Empty segments pass: "/a//b/" is accepted, while "/a/../b" fails at its second segment.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const auto segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

Expected<OrderedJson> AuthorizeProxyCommand(OrderedJson command, const ProxyCaller& caller) {
  const auto denied = [] { return Fail(zelkerror::PermissionError); };
  if (!command.is_object()) return denied();
  const std::string req = Text(command, "req");
  if (kAdminCommands.contains(req)) return caller.admin ? Expected<OrderedJson>(std::move(command)) : denied();
  if (kPlayLinkCommands.contains(req)) return command;
  if (!kFileCommands.contains(req)) return denied();

  std::string file;
  // A mediaGuid wins over a "file" sent with it, and a failed lookup does not fall back to that
  // file. The path it gives skips the two checks in the else branch, so mediaPath itself has to
  // refuse a guid the caller may not use.
  if (auto it = command.find("mediaGuid"); it != command.end()) {
    std::optional<std::string> path;
    if (it->is_string() && caller.mediaPath) path = caller.mediaPath(it->get<std::string>());
    if (!path || path->empty()) return denied();
    command.erase("mediaGuid");
    file = std::move(*path);
  } else {
    file = Text(command, "file");
    if (!CleanAbsolute(file) || !caller.mayAccessFile || !caller.mayAccessFile(file)) return denied();
  }
  if (!caller.handOver) return denied();
  auto handed = caller.handOver(file);
  if (!handed) return std::unexpected(handed.error());
  command["file"] = std::move(*handed);
  return command;
}

}  // namespace zelk::mediasrv
