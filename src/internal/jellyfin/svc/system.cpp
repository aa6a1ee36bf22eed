/*
 * Assembles the server's public record from two reads that can fail, the local address and fixed
 * values. A failed read becomes an empty text, so the set of keys stays the same.
 */
#include "internal/jellyfin/svc/system.h"

#include "internal/cache/server/server.h"
#include "internal/util/network.h"

namespace zelk::svc::system {

Json GetInfoPublic() {
  const auto name = server::GetName();
  const auto id = server::GetId();
  return Json{{"LocalAddress", util::GetLocalPrivateIp()},
              {"ServerName", name ? *name : std::string()},
              {"Version", "10.10.0"},
              {"ProductName", "Jellyfin Server"},
              {"OperatingSystem", "Linux"},
              {"Id", id ? *id : std::string()},
              {"StartupWizardCompleted", true}};
}

}  // namespace zelk::svc::system
