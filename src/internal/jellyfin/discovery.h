// The LAN discovery responder: players broadcast a question to UDP port 7359
// and every server on the network answers with its address, id and name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/errors/errors.h"
#include "infra/workerpool/owned_thread.h"

namespace zelk::auto_discovery {

inline constexpr int kDiscoveryPort = 7359;

// Where the responder listens and what it answers with. The defaults are the
// server's own; tests bind a loopback port of their own and inject the rest.
struct Options {
  std::string BindAddress = "0.0.0.0";
  int Port = kDiscoveryPort;  // 0: any free port
  std::string LanIp;          // the address offered; empty: the responder does not listen
  std::int64_t HttpPort = 0;
  std::function<Expected<std::string>()> ServerId;
  std::function<Expected<std::string>()> ServerName;
  std::function<std::string()> ServerLan;
  std::chrono::milliseconds ReadDeadline{5000};
  // Called with the bound port once the socket listens.
  std::function<void(int port)> OnListening;
};

// The server's own options: the LAN address (chosen now), the HTTP port
// `httpPort`, the server row's id and name, the server language.
Options ServerOptions(std::int64_t httpPort);

// Whether a datagram asks for this kind of server (any case, text around it).
bool IsDiscoveryQuestion(std::string_view datagram);
// The display name: a prefix by language, then the name's first 10 characters.
std::string DiscoveryName(const std::string& lan, const std::string& name);
// The reply's JSON text, without a trailing newline.
std::string DiscoveryReply(const std::string& lanIp, std::int64_t httpPort, const std::string& id,
                           const std::string& name);

// Answers discovery questions until `stop` is requested (which wakes a
// waiting read at once), or returns at once when it cannot start.
void ListenForAutoDiscoveryMessage(std::stop_token stop, const Options& options);

// The responder on a thread of its own, from construction on; the
// destruction stops it and waits for it at most `joinBound`. The process
// keeps the server's from the Jellyfin routes on.
class Responder {
 public:
  Responder(Options options, std::chrono::milliseconds joinBound);

 private:
  workerpool::OwnedThread thread_;
};

}  // namespace zelk::auto_discovery
