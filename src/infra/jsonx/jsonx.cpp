#include "infra/jsonx/jsonx.h"

#include <string>

namespace zelk::jsonx {

namespace {

// Builds the value as the library's own reader does, and stops the parse at
// the first array or object nested deeper than the bound.
class BoundedDom {
 public:
  using Json = nlohmann::json;
  BoundedDom(Json& out, int maxDepth) : dom_(out, false), maxDepth_(maxDepth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return Deeper() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }
  // Empty while nothing went wrong.
  const std::string& Error() const { return error_; }

 private:
  bool Deeper() {
    if (++depth_ <= maxDepth_) return true;
    error_ = "JSON nests deeper than " + std::to_string(maxDepth_) + " levels";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int maxDepth_;
  int depth_ = 0;
  std::string error_;
};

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

// Appends at most what brings `out` to `limit` characters (a container's
// closing bracket may pass it; the caller cuts). Every level adds at least
// one character, so the recursion is no deeper than `limit`.
template <typename J>
void AppendPreview(const J& v, std::string& out, std::size_t limit) {
  if (out.size() >= limit) return;
  const auto quoted = [&](std::string_view text) {
    // Only the part that can still show is escaped.
    const std::size_t room = limit - out.size();
    out += J(std::string(text.substr(0, room))).dump(-1, ' ', false, J::error_handler_t::replace);
  };
  if (v.is_object()) {
    out += '{';
    for (auto it = v.begin(); it != v.end() && out.size() < limit; ++it) {
      if (it != v.begin()) out += ',';
      quoted(it.key());
      out += ':';
      AppendPreview(it.value(), out, limit);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (auto it = v.begin(); it != v.end() && out.size() < limit; ++it) {
      if (it != v.begin()) out += ',';
      AppendPreview(*it, out, limit);
    }
    out += ']';
  } else if (v.is_string()) {
    quoted(v.template get_ref<const typename J::string_t&>());
  } else {
    out += v.dump();
  }
}

template <typename J>
std::string PreviewOf(const J& value, std::size_t limit) {
  std::string out;
  AppendPreview(value, out, limit);
  if (out.size() > limit) {
    out.resize(limit);
    out += "...";
  }
  return out;
}

}  // namespace

bool NestsWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (inString) {
      if (ch == '\\')
        ++i;  // the escaped character cannot end the string
      else if (ch == '"')
        inString = false;
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > maxDepth) return false;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return true;
}

std::string Preview(const nlohmann::json& value, std::size_t limit) {
  return PreviewOf(value, limit);
}

std::string Preview(const nlohmann::ordered_json& value, std::size_t limit) {
  return PreviewOf(value, limit);
}

const nlohmann::json* FindCi(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualsIgnoreAsciiCase(it.key(), name)) return &*it;
  }
  return nullptr;
}

Expected<nlohmann::json> ParseFirst(std::string_view text) {
  // Not strict: the parse stops after the first complete value, so trailing
  // bytes (a second value, a newline) do not fail the decode.
  nlohmann::json value;
  BoundedDom sax(value, kMaxClientDepth);
  const bool parsed = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, false);
  if (!parsed || !sax.Error().empty()) return Fail(sax.Error().empty() ? std::string("not JSON") : sax.Error());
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
  // The value is the client's: a preview, never the whole of it.
  error_ = Error::Plain("json: cannot read " + std::string(TypeName(v)) + " " + Preview(v) + " into " +
                        std::string(want) + " (" + where + ")");
}

}  // namespace zelk::jsonx
