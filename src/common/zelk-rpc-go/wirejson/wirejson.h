// Reading JSON answers of platform services the way their writers expect:
// member names match regardless of case (an exact match wins), unknown
// members are ignored, and an absent or null member leaves the zero value. A
// member of the wrong kind is a decode failure.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "infra/errors/errors.h"

namespace zelk::wirejson {

using Json = nlohmann::json;

// The member `name` of `object`: exact name first, then the first member whose
// name equals it ignoring ASCII case. nullptr when `object` is not an object or
// has no such member.
const Json* Member(const Json& object, std::string_view name);

// Each reader leaves `out` untouched when the member is absent or null.
Status Read(const Json& object, std::string_view name, std::string& out);
Status Read(const Json& object, std::string_view name, std::int64_t& out);
Status Read(const Json& object, std::string_view name, std::int32_t& out);
Status Read(const Json& object, std::string_view name, std::uint32_t& out);
Status Read(const Json& object, std::string_view name, bool& out);

// Parses `text`; the parser's message on failure.
Expected<Json> Parse(std::string_view text);

}  // namespace zelk::wirejson
