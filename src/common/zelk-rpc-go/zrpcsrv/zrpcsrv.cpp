/*
 * Keeps the known services in a map keyed by id, behind a reader-writer lock. Lookups hand out
 * copies under the shared lock. HandleServiceInfo decodes a whole broker reply before it takes the
 * exclusive lock, so parsing blocks no lookup and a lookup sees either none or all of a list.
 */
#include "common/zelk-rpc-go/zrpcsrv/zrpcsrv.h"

#include <mutex>
#include <vector>

#include "common/zelk-rpc-go/wirejson/wirejson.h"

namespace zelk::zrpcsrv {

ServiceRegistry::ServiceRegistry(std::string brokerSocket) {
  infos_.emplace(std::string(kBrokerId),
                 ServiceInfo{std::string(kBrokerId), std::string(kBrokerName), std::move(brokerSocket), "", "", 0});
}

std::optional<ServiceInfo> ServiceRegistry::GetServiceInfo(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = infos_.find(id);
  if (it == infos_.end()) return std::nullopt;
  // Returns a copy, since a later reply may overwrite the entry once the lock is released.
  return it->second;
}

ServiceType ServiceRegistry::GetServiceType(std::string_view id) const {
  auto info = GetServiceInfo(id);
  // 0 is also the type of JSON services; only GetServiceInfo tells an unknown id apart.
  return info ? info->Type : 0;
}

int ServiceRegistry::HandleServiceInfo(std::string_view replyObject) {
  auto parsed = wirejson::Parse(replyObject);
  if (!parsed) return 0;
  const wirejson::Json* data = wirejson::Member(*parsed, "data");
  if (data == nullptr || data->is_null()) return 0;
  if (!data->is_array()) return 0;
  // Decode the whole list first: a list that does not decode registers
  // nothing.
  std::vector<ServiceInfo> decoded;
  for (const auto& item : *data) {
    if (item.is_null()) {
      // A null item counts as an entry with every field at its default.
      decoded.emplace_back();
      continue;
    }
    if (!item.is_object()) return 0;
    ServiceInfo s;
    if (!wirejson::Read(item, "id", s.ID) || !wirejson::Read(item, "name", s.Name) ||
        !wirejson::Read(item, "uds", s.UDS) || !wirejson::Read(item, "ip", s.IP) ||
        !wirejson::Read(item, "token", s.Token) || !wirejson::Read(item, "type", s.Type)) {
      return 0;
    }
    decoded.push_back(std::move(s));
  }
  std::unique_lock lock(mu_);
  for (auto& s : decoded) {
    // The key is a copy, so the stored record keeps its own ID.
    std::string id = s.ID;
    infos_.insert_or_assign(std::move(id), std::move(s));
  }
  // Counts items, not ids: two items with the same id return 2 and leave the later one.
  return static_cast<int>(decoded.size());
}

}  // namespace zelk::zrpcsrv
