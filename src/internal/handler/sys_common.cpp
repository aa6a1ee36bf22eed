#include <cstdlib>
#include <string_view>

#include "internal/handler/sys_internal.h"
#include "internal/pkg/mdns/mdns.h"

namespace zelk::handler {
namespace {

// Demos and tests on a shared network must not announce themselves to it.
bool AnnouncementsOn() {
  const char* v = std::getenv("ZELK_DNSSD");
  return v == nullptr || std::string_view(v) != "off";
}

}  // namespace

model::Result SysFail(const zelkerror::ZelkError& error) {
  return model::NewZelkError(error.Code, error.Msg);
}

void SysAnswer(httpserver::Context& c, const model::Result& result) {
  c.JSON(200, result.ToJson());
}

void AnnounceServer(const std::string& name, const std::string& guid) {
  if (AnnouncementsOn()) mdns::Init(name, guid);
}

void RenameAnnouncement(const std::string& name, const std::string& guid) {
  if (AnnouncementsOn()) mdns::UpdateDnssdName(name, guid);
}

}  // namespace zelk::handler
