// The values that cross between records and SQLite: NULL, integer, real, text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zelk::db {

using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

// A list bound as one parameter: it is handed to SQLite as a JSON array and
// read back with json_each, so the statement text does not depend on the
// list's length and an empty list matches nothing.
struct List {
  std::vector<Value> items;
};

// A statement parameter: a plain value or a list.
using Arg = std::variant<Value, List>;
using Args = std::vector<Arg>;

// True for NULL, 0, 0.0 and "": the values an insert replaces by the
// column's declared default.
inline bool IsZero(const Value& v) {
  switch (v.index()) {
    case 0: return true;
    case 1: return std::get<std::int64_t>(v) == 0;
    case 2: return std::get<double>(v) == 0.0;
    default: return std::get<std::string>(v).empty();
  }
}

// NULL reads back as the zero value of the field it lands in.
inline std::int64_t AsInt(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) {
    try {
      return std::stoll(*s);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}
inline double AsReal(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* s = std::get_if<std::string>(&v)) {
    try {
      return std::stod(*s);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}
std::string AsText(const Value& v);

}  // namespace zelk::db
