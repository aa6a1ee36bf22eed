// A command-line parser with the conventional single-dash rules: flags take
// one or two leading dashes, a value follows after "=" or as the next
// argument, a boolean flag given alone is true, "--" or the first argument
// that is not a flag ends parsing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelk::flagset {

enum class ParseStatus { Ok, Help, Error };

struct ParseResult {
  ParseStatus status = ParseStatus::Ok;
  std::string message;              // the parser's message for Error
  std::vector<std::string> rest;    // arguments after the flags
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // The pointed-to values hold the defaults and receive what is parsed; they
  // must outlive Parse.
  void Bool(std::string name, bool* value);
  void String(std::string name, std::string* value);
  void Int64(std::string name, std::int64_t* value);

  // Parses the arguments after the program path. "-h" or "-help" that is
  // not a defined flag answers Help.
  ParseResult Parse(const std::vector<std::string>& args);

 private:
  enum class Kind { Bool, String, Int64 };
  struct Flag {
    Kind kind;
    void* value;
  };
  std::string Set(const std::string& name, const Flag& flag, const std::string& text);
  std::map<std::string, Flag> flags_;
};

}  // namespace zelk::flagset
