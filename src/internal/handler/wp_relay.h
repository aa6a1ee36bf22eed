// The web playlist relay: clients fetch web playlists (HLS) and their
// segments from other web servers through the server, which rewrites every
// address in a playlist to point back at the relay.
//
// Only http and https addresses are fetched, and never one that resolves to
// this machine (loopback, its own interface addresses, unspecified), a
// link-local or multicast address: the relay must not become a way into the
// server's own listeners or the services next to it. Only an allow-list of
// the client's headers travels on (never its login token or cookies), plus
// the headers it names in "X-Wp-Header"; the remote's cookies and framing
// headers are not passed back. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "infra/errors/errors.h"
#include "infra/httpserver/context.h"

namespace zelk::handler {

using WpHeaders = std::map<std::string, std::vector<std::string>>;

struct WpLimits {
  std::uint64_t playlistBytes = 4u << 20;
  std::uint64_t downloadBytes = std::uint64_t{2} << 30;
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  std::chrono::seconds stallTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds playlistTimeout = std::chrono::seconds(30);
};

// Whether the relay may connect to `address` (see the file comment).
bool WpAddressAllowed(const struct sockaddr* address);

// The relay's limits and address check (the handler state's options).
struct WpOptions {
  WpLimits limits{};
  // Whether the relay may connect to an address; empty: WpAddressAllowed.
  // Tests whose remote servers listen on loopback name theirs.
  std::function<bool(const struct sockaddr*)> addressCheck;
};

// GET: relays the remote answer of query "originalUrl" unchanged.
void WpDownload(httpserver::Context& c, const WpOptions& options);
// GET: fetches the playlist of query "originalUrl" and answers it rewritten.
void WpM3U8(httpserver::Context& c, const WpOptions& options);

// "X-Wp-Header": a JSON object of header names to lists of texts; empty
// gives none.
Expected<WpHeaders> parseWpHeaders(const std::string& value);
// Each URI line and URI="..." attribute of a playlist, resolved against the
// playlist's address, turned into the relay's m3u8 or download address
// (".m3u8" and ".ts" addresses; others stay).
std::string modifyM3u8(const std::string& playlistUrl, const std::string& text);
Expected<std::string> rewriteURIsInTagLine(const std::string& playlistUrl, const std::string& line);

}  // namespace zelk::handler
