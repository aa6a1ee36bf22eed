// What the Jellyfin login check leaves in a request: the fields of the
// client's authorization header and the current user; and the request's query.
#pragma once

#include <string>
#include <string_view>

#include "infra/errors/errors.h"
#include "infra/httpserver/context.h"
#include "internal/handler/user_info.h"
#include "internal/jellyfin/svc/item_req.h"

namespace zelk::svc {

// Request values written by the header parser, each only when not empty.
inline constexpr std::string_view kTokenKey = "Token";
inline constexpr std::string_view kVersionKey = "Version";
inline constexpr std::string_view kDeviceIdKey = "DeviceId";
inline constexpr std::string_view kClientKey = "Client";
inline constexpr std::string_view kDeviceKey = "Device";

// The text stored under `key`; empty when there is none.
std::string ContextText(const httpserver::Context& c, std::string_view key);

// The request's query as every Jellyfin route reads it (see req::LookupOf);
// valid while the request is.
req::QueryLookup QueryOf(const httpserver::Context& c);

// The user the login check stored; the error "user info not found" without one.
Expected<handler::UserInfo> GetUserInfo(const httpserver::Context& c);

}  // namespace zelk::svc
