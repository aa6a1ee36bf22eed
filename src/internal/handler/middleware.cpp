/*
 * Sets the cross-origin headers, ends "/v" preflights early, looks up the caller's token and
 * writes error envelopes. The error helpers all end in the respError that takes a code and a
 * message, which writes the JSON and aborts the chain, so a handler has only to return after
 * calling one.
 */
#include "internal/handler/middleware.h"

#include <string>
#include <utility>

#include "internal/model/model.h"

namespace zelk::handler {
namespace {

void SetCorsHeaders(httpserver::Context& c) {
  // Made once and shared by every "/v" answer, which points to them instead
  // of copying five fields each time.
  static const httpserver::FieldSet kHeaders(httpserver::Fields{
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept, Authorization"},
      {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Expose-Headers",
       "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, "
       "Content-Language, Content-Type"},
  });
  c.Response().Share(kHeaders);
}

}  // namespace

void Cors(httpserver::Context& c) {
  SetCorsHeaders(c);
}

void Options(httpserver::Context& c) {
  if (c.Method() != "OPTIONS") return;
  const std::string& path = c.Path();
  // The bare "/v" needs its own test, and the slash in the prefix keeps a path such as "/video"
  // out.
  if (path == "/v" || path.starts_with("/v/")) {
    // Set here because Abort ends the chain, so this answer cannot count on a later Cors.
    SetCorsHeaders(c);
    c.String(204, "", "text/plain");
    c.Abort();
  }
}

std::string getToken(const httpserver::Context& c) {
  // The value is returned as sent: a scheme word before the token would stay part of it.
  if (std::string t = c.Header("Authorization"); !t.empty()) return t;
  if (std::string t = c.Query("authorization"); !t.empty()) return t;
  return c.Cookie("Zelk-MC-token");
}

void respError(httpserver::Context& c, std::int64_t code, const std::string& message) {
  c.JSON(200, model::NewZelkError(code, message).ToJson());
  c.Abort();
}

void respError(httpserver::Context& c, const zelkerror::ZelkError& error) {
  respError(c, error.Code, error.Msg);
}
void respInvalidParams(httpserver::Context& c) {
  respError(c, zelkerror::InvalidParams);
}
void respAuthFailed(httpserver::Context& c) {
  respError(c, zelkerror::AuthFailed);
}
void respInternalError(httpserver::Context& c) {
  respError(c, zelkerror::InternalError);
}

}  // namespace zelk::handler
