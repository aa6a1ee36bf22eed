// Helpers that handlers share: reading a JSON body into a request record and
// rendering an operation's error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/errors/errors.h"
#include "infra/httpserver/context.h"
#include "internal/model/model.h"
#include "internal/model/zelkerror/zelkerror.h"

namespace zelk::handler {

// The request body parsed as JSON (at most 16 MiB, nesting at most
// jsonx::kMaxClientDepth levels). Every JSON body of both APIs is read here
// or through jsonx::ParseClient.
Expected<nlohmann::json> BodyJSON(httpserver::Context& c);

// Decodes the JSON body with `decode` (a record's decoder, such as
// model::DecodeItemListReq).
template <class T>
Expected<T> BindJSON(httpserver::Context& c, Expected<T> (*decode)(const nlohmann::json&)) {
  auto body = BodyJSON(c);
  if (!body) return std::unexpected(body.error());
  return decode(*body);
}

// The body when it is a JSON object; otherwise answers `error` and returns
// none.
std::optional<nlohmann::json> BodyObjectOr(httpserver::Context& c, const zelkerror::ZelkError& error);

// Renders an operation's envelope with HTTP 200.
void Answer(httpserver::Context& c, const model::Result& r);

// Lenient readers of one member of a client's JSON object: a missing member
// or one of another type reads as empty (list entries that are not texts are
// skipped).
std::string JsonText(const nlohmann::json& j, const char* key);
std::int64_t JsonInt(const nlohmann::json& j, const char* key);
std::vector<std::string> JsonTexts(const nlohmann::json& j, const char* key);
// The strict reading of a list of texts: a missing or null member leaves
// `out` as it is; anything but a list of texts answers false.
bool ReadJsonTexts(const nlohmann::json& j, const char* key, std::vector<std::string>& out);

// Answers code and message with HTTP 200 without ending the chain.
void FailWithError(httpserver::Context& c, std::int64_t code, const std::string& message);

// False when there is no error. Otherwise answers it and returns true: a
// business error of the table with its own code and message; anything else
// is logged ("handler error: ...") and answered -4 "Internal Error", so
// that no internal text reaches a client.
bool handledErr(httpserver::Context& c, const Error& error);
inline bool handledErr(httpserver::Context& c, const Status& status) {
  return !status.has_value() && handledErr(c, status.error());
}

// The item-list request of the body, for the current user: a "user_guid" in
// the body is replaced, page 0 becomes 1 and a page size of 0 or less the
// configured list limit. Needs CheckLogin before it.
Expected<model::ItemListReq> getItemListReq(httpserver::Context& c);

// getItemListReq, then the route's non-empty "guid" parameter as the item
// guid, then `list` with the request; its result is the answer. A body that
// does not decode (not JSON, nesting too deep, a value of the wrong type) is
// answered -1 "Invalid Params".
void handleItemListReq(httpserver::Context& c, const std::function<model::Result(const model::ItemListReq&)>& list);

// The play request of the body for the current user (a "user_guid" in the
// body is replaced), then `play` with it; its result is the answer. A body
// that does not decode is answered -1 "Invalid Params". Needs CheckLogin
// before it.
void handlePlayReq(httpserver::Context& c, const std::function<model::Result(const model::ItemPlayReq&)>& play);

}  // namespace zelk::handler
