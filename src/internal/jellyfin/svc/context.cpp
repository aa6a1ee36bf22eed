/*
 * Reads typed values that earlier steps stored in the request, turning a missing one into empty
 * text or an error.
 */
#include "internal/jellyfin/svc/context.h"

#include <any>

#include "internal/handler/middleware.h"

namespace zelk::svc {

std::string ContextText(const httpserver::Context& c, std::string_view key) {
  const std::any* value = c.Get(key);
  // The pointer form of any_cast gives null for another type instead of throwing.
  const std::string* text = value ? std::any_cast<std::string>(value) : nullptr;
  return text ? *text : std::string();
}

Expected<handler::UserInfo> GetUserInfo(const httpserver::Context& c) {
  const handler::UserInfo* user = handler::CurrentUser(c);
  if (!user) return Fail("user info not found");
  return *user;
}

req::QueryLookup QueryOf(const httpserver::Context& c) {
  return req::LookupOf(c.Request().params);
}

}  // namespace zelk::svc
