// The Jellyfin client API on the shared engine: its routes at the root and
// under "/emby", each with only its own checks (none of the application
// API's middleware applies).
#pragma once

#include "infra/errors/errors.h"
#include "infra/httpserver/router.h"
#include "infra/httpserver/server.h"

namespace zelk::jellyfin {

// Registers every route of the API; before the engine serves.
void RegisterRoutes(httpserver::Router& router);

// The start-up step: the routes, synchronously, so that they exist before
// the first request.
Status Init(httpserver::Engine& engine);

}  // namespace zelk::jellyfin
