// What the server tells about itself before a client logs in.
#pragma once

#include "internal/jellyfin/svc/records.h"

namespace zelk::svc::system {

// "InfoPublic": the LAN address, the server's name and id (empty when they
// cannot be read) and the fixed product fields. Never fails.
Json GetInfoPublic();

}  // namespace zelk::svc::system
