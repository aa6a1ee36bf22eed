/*
 * Turns command-line arguments into typed values written through registered pointers. Registration
 * stores a kind and an untyped pointer under a name; Parse then walks the arguments from the left,
 * separates name and value, and hands the text to Set, which converts it by kind. Values are
 * written as they are met, so those before an error stay changed.
 */
#include "infra/flagset/flagset.h"

#include <charconv>

namespace zelk::flagset {
namespace {

bool ParseBool(const std::string& s, bool& out) {
  static const std::map<std::string, bool> kWords = {
      {"1", true},     {"t", true},     {"T", true},      {"TRUE", true},  {"true", true},  {"True", true},
      {"0", false},    {"f", false},    {"F", false},     {"FALSE", false}, {"false", false}, {"False", false},
  };
  auto it = kWords.find(s);
  if (it == kWords.end()) return false;
  out = it->second;
  return true;
}

// Takes one optional sign, then a base prefix, then digits that must use up the whole text: "0x1F"
// gives 31, "010" gives 8. `out` is left alone on failure.
bool ParseInt(const std::string& s, std::int64_t& out) {
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" is too short for this branch; it goes to the octal one, where "x" is no digit. A
  // lone "0" stays decimal.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.size() > 1 && v[0] == '0') {
    base = 8;
    v.remove_prefix(1);
  }
  if (v.empty()) return false;
  std::uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude, base);
  if (ec != std::errc() || p != v.data() + v.size()) return false;
  if (negative) {
    // The negative range reaches one further, to 2^63. Subtracting from 0 in unsigned arithmetic
    // wraps to the right bit pattern without signed overflow.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<std::int64_t>(0 - magnitude);
  } else {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

}  // namespace

// Set casts the pointer back by kind, so the two must match. Registering a name again replaces the
// earlier flag.
void FlagSet::Bool(std::string name, bool* value) { flags_[std::move(name)] = Flag{Kind::Bool, value}; }
void FlagSet::String(std::string name, std::string* value) { flags_[std::move(name)] = Flag{Kind::String, value}; }
void FlagSet::Int64(std::string name, std::int64_t* value) { flags_[std::move(name)] = Flag{Kind::Int64, value}; }

std::string FlagSet::Set(const std::string& name, const Flag& flag, const std::string& text) {
  switch (flag.kind) {
    case Kind::Bool: {
      bool b = false;
      if (!ParseBool(text, b)) return "invalid boolean value \"" + text + "\" for -" + name + ": parse error";
      *static_cast<bool*>(flag.value) = b;
      return {};
    }
    case Kind::String:
      *static_cast<std::string*>(flag.value) = text;
      return {};
    case Kind::Int64: {
      std::int64_t n = 0;
      if (!ParseInt(text, n)) return "invalid value \"" + text + "\" for flag -" + name + ": parse error";
      *static_cast<std::int64_t*>(flag.value) = n;
      return {};
    }
  }
  return {};
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult result;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // Stops without advancing `i`, so this argument leads the rest, whereas "--" is skipped.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseStatus::Error, "bad flag syntax: " + arg, {}};
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "-root=a=b" gives "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the lookup failed, so a registered "h" is parsed as an ordinary flag.
      if (name == "help" || name == "h") return {ParseStatus::Help, {}, {}};
      return {ParseStatus::Error, "flag provided but not defined: -" + name, {}};
    }
    if (it->second.kind == Kind::Bool) {
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i >= args.size()) return {ParseStatus::Error, "flag needs an argument: -" + name, {}};
      value = args[i++];
    }
    if (std::string err = Set(name, it->second, value); !err.empty()) return {ParseStatus::Error, err, {}};
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

}  // namespace zelk::flagset
