// The Jellyfin client API on the shared engine: its routes at the root and
// under "/emby", each with only its own checks (none of the application
// API's middleware applies).
#pragma once

#include "infra/errors/errors.h"
#include "infra/httpserver/router.h"
#include "infra/httpserver/server.h"
#include "internal/handler/state.h"

namespace zelk::jellyfin {

// Registers every route of the API; before the engine serves. The handlers
// use `state` while the routes serve.
void RegisterRoutes(httpserver::Router& router, handler::HandlerState& state);

// The start-up step: the routes, synchronously, so that they exist before
// the first request.
Status Init(httpserver::Engine& engine, handler::HandlerState& state);

}  // namespace zelk::jellyfin
