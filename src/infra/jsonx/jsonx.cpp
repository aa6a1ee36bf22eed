#include "infra/jsonx/jsonx.h"

#include <sstream>

namespace zelk::jsonx {

namespace {

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TypeName(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

}  // namespace

const nlohmann::json* FindCi(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualsIgnoreAsciiCase(it.key(), name)) return &*it;
  }
  return nullptr;
}

Expected<nlohmann::json> ParseFirst(std::string_view text) {
  // The stream extractor stops after the first complete value, so trailing
  // bytes (a second value, a newline) do not fail the decode.
  std::istringstream in{std::string(text)};
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  return value;
}

Reader::Reader(const nlohmann::json& object, std::string context) : object_(object), context_(std::move(context)) {
  if (!object_.is_object() && !object_.is_null()) {
    error_ = Error::Plain("json: cannot read " + std::string(TypeName(object_)) + " as an object (" +
                          (context_.empty() ? "value" : context_) + ")");
  }
}

void Reader::Mismatch(const nlohmann::json& v, std::string_view want, const std::string& where) {
  if (error_) return;
  std::string shown = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (shown.size() > 64) shown = shown.substr(0, 64) + "...";
  error_ = Error::Plain("json: cannot read " + std::string(TypeName(v)) + " " + shown + " into " + std::string(want) +
                        " (" + where + ")");
}

}  // namespace zelk::jsonx
