// The server's name and id, kept in the process cache for `cache_minutes`
// minutes and read from the server row when not cached. Thread-safe.
#pragma once

#include <string>

#include "infra/errors/errors.h"

namespace zelk::server {

// The server name, or the business error 404 "server name not found" while
// there is no server row.
Expected<std::string> GetName();
// The server id (the row's guid), or the business error 404 "server id not
// found" while there is no server row.
Expected<std::string> GetId();
// Replaces the cached name at once (the server settings changed it).
void SetName(const std::string& name);

}  // namespace zelk::server
