/*
 * Reads single members out of JSON answers and reports failures as values. The Read overloads
 * share one template over the jsonx reader, and Member uses the jsonx lookup, so the rules for
 * names and types live there. Parse turns the parser's exceptions into the same kind of error.
 */
#include "common/zelk-rpc-go/wirejson/wirejson.h"

#include "infra/jsonx/jsonx.h"

namespace zelk::wirejson {
namespace {

// One lenient reading rule for every outside answer: the shared reader's.
template <typename T>
Status ReadMember(const Json& object, std::string_view name, T& out) {
  jsonx::Reader reader(object);
  reader.Field(name, out);
  // Field's outcome is picked up here, so Result has to be asked after it.
  return reader.Result();
}

}  // namespace

const Json* Member(const Json& object, std::string_view name) { return jsonx::FindCi(object, name); }

Status Read(const Json& object, std::string_view name, std::string& out) { return ReadMember(object, name, out); }
Status Read(const Json& object, std::string_view name, std::int64_t& out) { return ReadMember(object, name, out); }
Status Read(const Json& object, std::string_view name, std::int32_t& out) { return ReadMember(object, name, out); }
Status Read(const Json& object, std::string_view name, std::uint32_t& out) { return ReadMember(object, name, out); }
Status Read(const Json& object, std::string_view name, bool& out) { return ReadMember(object, name, out); }

Expected<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace zelk::wirejson
