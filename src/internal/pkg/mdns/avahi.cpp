// The responder on libavahi-core: one AvahiServer on its own poll thread,
// publishing no addresses of its own. Each registration is a fresh entry
// group holding the A/AAAA records of its host label (without reverse
// records, which would clash with an avahi-daemon on the same machine) and
// the service on each chosen interface. A fresh group per registration keeps
// avahi's growing hold-off for re-committed groups away from renames.
#include <arpa/inet.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>
#include <mutex>

#include "infra/zlog/zlog.h"
#include "internal/pkg/mdns/mdns.h"

namespace zelk::mdns {

namespace {

void LogFromAvahi(AvahiLogLevel level, const char* text) {
  // Called on the avahi thread and on ours; zlog is thread-safe.
  switch (level) {
    case AVAHI_LOG_ERROR:
      zlog::Entry().WithField("module", "dnssd").Error("{}", text);
      break;
    case AVAHI_LOG_WARN:
      zlog::Entry().WithField("module", "dnssd").Warn("{}", text);
      break;
    default:
      zlog::Entry().WithField("module", "dnssd").Debug("{}", text);
      break;
  }
}

// Every interface that can carry multicast (up, multicast, neither loopback
// nor point-to-point), for when the caller names none.
std::vector<util::NetInterface> MulticastInterfaces() {
  std::vector<util::NetInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    const unsigned flags = a->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK) || (flags & IFF_POINTOPOINT)) continue;
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    util::NetInterface* entry = nullptr;
    for (auto& i : out) {
      if (i.name == a->ifa_name) entry = &i;
    }
    if (entry == nullptr) {
      entry = &out.emplace_back();
      entry->name = a->ifa_name;
      entry->index = static_cast<int>(::if_nametoindex(a->ifa_name));
      entry->flags = flags;
    }
    entry->addresses.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

class AvahiResponder final : public Responder {
 public:
  AvahiResponder() = default;
  ~AvahiResponder() override {
    if (poll_ == nullptr) return;
    if (server_ != nullptr) {
      avahi_threaded_poll_lock(poll_);
      freeGroupLocked();
      avahi_threaded_poll_unlock(poll_);
    }
    avahi_threaded_poll_stop(poll_);
    // Without the poll thread no lock is needed; freeing the server sends the
    // remaining goodbyes synchronously.
    if (server_ != nullptr) avahi_server_free(server_);
    avahi_threaded_poll_free(poll_);
  }
  AvahiResponder(const AvahiResponder&) = delete;
  AvahiResponder& operator=(const AvahiResponder&) = delete;

  Status Start() {
    // Process-wide: the library's log goes to ours, set once for every responder.
    static std::once_flag logOnce;
    std::call_once(logOnce, [] { avahi_set_log_function(&LogFromAvahi); });
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return Fail("dnssd: cannot make the poll thread");
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    // The core's defaults differ from the daemon's: set every field that matters.
    config.use_ipv4 = 1;
    config.use_ipv6 = 1;
    config.publish_addresses = 0;  // our host label's addresses are in each group
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.enable_wide_area = 0;
    config.enable_reflector = 0;
    config.disallow_other_stacks = 0;  // share port 5353 with a daemon
    config.use_iff_running = 0;
    config.add_service_cookie = 0;  // the TXT record stays exactly ours
    config.ratelimit_interval = 1000000;
    config.ratelimit_burst = 1000;
    int error = 0;
    // The state callback fires inside avahi_server_new already.
    server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &config, &ServerCallback, this, &error);
    avahi_server_config_free(&config);
    if (server_ == nullptr) return Fail(std::string("dnssd: ") + avahi_strerror(error));
    if (avahi_threaded_poll_start(poll_) < 0) return Fail("dnssd: cannot start the poll thread");
    return {};
  }

  Status Register(const Registration& r) override {
    avahi_threaded_poll_lock(poll_);
    freeGroupLocked();
    current_ = r;
    if (current_.Interfaces.empty()) current_.Interfaces = MulticastInterfaces();
    serviceName_ = r.InstanceName;
    Status s = publishLocked(server_);
    if (!s) freeGroupLocked();
    avahi_threaded_poll_unlock(poll_);
    return s;
  }

  void Withdraw() override {
    avahi_threaded_poll_lock(poll_);
    freeGroupLocked();
    avahi_threaded_poll_unlock(poll_);
  }

 private:
  // The fields below are touched under the poll lock only (callbacks run
  // with it held).

  void freeGroupLocked() {
    if (group_ != nullptr) avahi_s_entry_group_free(group_);  // sends goodbyes
    group_ = nullptr;
    registered_ = false;
  }

  Status publishLocked(AvahiServer* server) {
    if (group_ == nullptr) {
      // Assigned before commit: the group callback fires inside commit.
      group_ = avahi_s_entry_group_new(server, &GroupCallback, this);
      if (group_ == nullptr) return Fail(std::string("dnssd: ") + avahi_strerror(avahi_server_errno(server)));
    }
    registered_ = true;
    if (avahi_server_get_state(server) != AVAHI_SERVER_RUNNING) return {};  // added once the server runs
    if (auto s = addEntriesLocked(server); !s) return s;
    if (int rc = avahi_s_entry_group_commit(group_); rc < 0) return Fail(std::string("dnssd: ") + avahi_strerror(rc));
    return {};
  }

  Status addEntriesLocked(AvahiServer* server) {
    const std::string host = current_.HostLabel + "." + current_.Domain;
    AvahiStringList* txt = nullptr;
    for (const auto& entry : current_.Txt) txt = avahi_string_list_add(txt, entry.c_str());
    std::unique_ptr<AvahiStringList, void (*)(AvahiStringList*)> txtGuard(txt, &avahi_string_list_free);
    bool any = false;
    for (const auto& iface : current_.Interfaces) {
      if (iface.index <= 0 || iface.addresses.empty()) continue;
      bool hasAddress = false;
      for (std::string text : iface.addresses) {
        if (auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
        AvahiAddress address;
        if (avahi_address_parse(text.c_str(), AVAHI_PROTO_UNSPEC, &address) == nullptr) continue;
        const AvahiProtocol proto = address.proto == AVAHI_PROTO_INET ? AVAHI_PROTO_INET : AVAHI_PROTO_UNSPEC;
        int rc = avahi_server_add_address(server, group_, iface.index, proto, AVAHI_PUBLISH_NO_REVERSE, host.c_str(),
                                          &address);
        if (rc < 0) return Fail(std::string("dnssd: address ") + text + ": " + avahi_strerror(rc));
        hasAddress = true;
      }
      if (!hasAddress) continue;
      int rc =
          avahi_server_add_service_strlst(server, group_, iface.index, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                          serviceName_.c_str(), current_.ServiceType.c_str(), current_.Domain.c_str(),
                                          host.c_str(), static_cast<std::uint16_t>(current_.Port), txt);
      if (rc < 0) return Fail(std::string("dnssd: service: ") + avahi_strerror(rc));
      any = true;
    }
    if (!any) return Fail("dnssd: no interface with an address to announce on");
    return {};
  }

  static void ServerCallback(AvahiServer* server, AvahiServerState state, void* user) {
    auto* self = static_cast<AvahiResponder*>(user);
    switch (state) {
      case AVAHI_SERVER_RUNNING:
        if (self->registered_ && self->group_ != nullptr && avahi_s_entry_group_is_empty(self->group_)) {
          if (auto s = self->addEntriesLocked(server); !s) {
            zlog::Error("register dnssd server error : {}", s.error().Text());
          } else {
            avahi_s_entry_group_commit(self->group_);
          }
        }
        break;
      case AVAHI_SERVER_REGISTERING:
      case AVAHI_SERVER_COLLISION:
        if (self->group_ != nullptr) avahi_s_entry_group_reset(self->group_);  // re-added on RUNNING
        break;
      case AVAHI_SERVER_FAILURE:
        zlog::Error("dnssd responder failure : {}", avahi_strerror(avahi_server_errno(server)));
        break;
      default:
        break;
    }
  }

  static void GroupCallback(AvahiServer* server, AvahiSEntryGroup* group, AvahiEntryGroupState state, void* user) {
    auto* self = static_cast<AvahiResponder*>(user);
    if (group != self->group_) return;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Someone else on the network uses the name: take "<name> #2" and so on.
      char* alternative = avahi_alternative_service_name(self->serviceName_.c_str());
      zlog::Warn("dnssd service name collision, renaming to {}", alternative ? alternative : "");
      if (alternative != nullptr) self->serviceName_ = alternative;
      avahi_free(alternative);
      avahi_s_entry_group_reset(group);
      if (auto s = self->addEntriesLocked(server); !s) {
        zlog::Error("register dnssd server error : {}", s.error().Text());
        return;
      }
      avahi_s_entry_group_commit(group);
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      zlog::Error("register dnssd server error : {}", avahi_strerror(avahi_server_errno(server)));
    }
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  AvahiSEntryGroup* group_ = nullptr;
  bool registered_ = false;  // a registration is wanted (re-added when the server runs again)
  Registration current_;
  std::string serviceName_;  // on the wire; may differ from the wanted name after a collision
};

}  // namespace

Expected<std::unique_ptr<Responder>> NewAvahiResponder() {
  auto responder = std::make_unique<AvahiResponder>();
  if (auto s = responder->Start(); !s) return Fail(s.error());
  return std::unique_ptr<Responder>(std::move(responder));
}

}  // namespace zelk::mdns
