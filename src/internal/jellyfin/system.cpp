// The server's public information and the fixed empty lists.
#include "internal/jellyfin/svc/system.h"
#include "internal/jellyfin/controller.h"

namespace zelk::jellyfin {

void mediaSegments::GetMediaSegments(Context& c) {
  c.JSON(200, svc::Json{{"Items", svc::Json::array()}, {"TotalRecordCount", 0}, {"StartIndex", 0}});
}

void system::InfoPublic(Context& c) {
  c.JSON(200, svc::system::GetInfoPublic());
}

void system::Plugins(Context& c) {
  c.JSON(200, svc::Json::array());
}

void system::GetPackages(Context& c) {
  c.JSON(200, svc::Json::array());
}

}  // namespace zelk::jellyfin
