// DNS-SD advertisement of the server's HTTP port on the local network
// ("_zelk_media._tcp" in "local"), so that the platform's clients find the
// server without configuration.
//
// At most one advertisement exists. Init registers it, UpdateDnssdName
// re-registers it under a new name after a pause, Close stops it. No
// operation fails: problems are logged and the server runs on without an
// advertisement. All operations take one lock, so a registration, a rename
// and a stop never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "internal/util/network.h"

namespace zelk::mdns {

inline constexpr char kServiceType[] = "_zelk_media._tcp";
inline constexpr char kDomain[] = "local";
inline constexpr char kDefaultName[] = "DO-Rizid";

// One service instance as the responder is asked to announce it.
struct Registration {
  std::string InstanceName;
  std::string ServiceType;
  std::string Domain;
  int Port = 0;
  std::string HostLabel;                       // "<host>-<unix nanoseconds>", placed in Domain
  std::vector<std::string> Txt;                // "server_guid=<guid>", or none
  std::vector<util::NetInterface> Interfaces;  // empty: the responder picks its multicast interfaces
};

// The DNS-SD responder. Register announces one instance (the caller withdraws
// the previous one first); Withdraw sends goodbyes for it. Implementations
// are used under the advertiser's lock only.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual Status Register(const Registration& registration) = 0;
  virtual void Withdraw() = 0;
};

using ResponderFactory = std::function<Expected<std::unique_ptr<Responder>>()>;

// The in-process responder (libavahi-core on its own thread). Fails when no
// multicast socket can be opened.
Expected<std::unique_ptr<Responder>> NewAvahiResponder();

struct Options {
  ResponderFactory responder = NewAvahiResponder;
  int port = 0;  // the HTTP port announced (the process gives the configured one)
  std::chrono::milliseconds renameGap = std::chrono::seconds(5);
  std::function<Expected<std::string>()> hostname;              // default: gethostname
  std::function<std::vector<util::NetInterface>()> interfaces;  // default: util::GetLocalNetInterfaces
};

// The one advertisement and its responder. The responder is made on the
// first registration and released by Close (so its goodbyes are sent before
// the process exits); a later registration makes a new one.
class Advertiser {
 public:
  explicit Advertiser(Options options = {});
  ~Advertiser();
  Advertiser(const Advertiser&) = delete;
  Advertiser& operator=(const Advertiser&) = delete;

  void Init(const std::string& serverName, const std::string& guid);
  // Only once an advertisement was registered (even if stopped since): stops
  // it, waits the rename gap, registers the new name.
  void UpdateDnssdName(const std::string& serverName, const std::string& guid);
  // Only once an advertisement was registered: stops it; it stays recorded.
  void Close();

 private:
  void registerNewServerLocked(const std::string& instanceName, const std::string& guid);
  void stopLocked();

  const Options options_;
  std::mutex mu_;
  // Guarded by mu_:
  std::unique_ptr<Responder> responder_;
  bool recorded_ = false;  // an advertisement was registered once
  bool running_ = false;
};

// base64 of the server name, cut to 10 code points plus "..." when longer;
// an empty name is announced as kDefaultName.
std::string getInstanceName(std::string_view serverName);

// The advertiser the functions below use, for as long as the binding lives.
using AdvertiserBinding = syncx::Bound<Advertiser>::Binding;
AdvertiserBinding BindAdvertiser(Advertiser& advertiser);

// The advertiser and its binding, as the process keeps them.
using BoundAdvertiser = syncx::BoundObject<Advertiser, BindAdvertiser>;

// The bound advertiser's (the process's, on the configuration's port);
// without one nothing is announced or withdrawn.
void Init(const std::string& serverName, const std::string& guid);
void UpdateDnssdName(const std::string& serverName, const std::string& guid);
void Close();

}  // namespace zelk::mdns
