/*
 * Checks the flag parser through tables of argument lists, covering accepted spellings, error
 * messages, help and the integer limits. A small struct registers its own fields as flag targets,
 * and a new one is built for each table row so that values parsed in one row cannot leak into the
 * next. After parsing, the tests compare the fields, the status, and the message or the leftover
 * arguments.
 */
#include "infra/flagset/flagset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::flagset {
namespace {

// The server's kind of command line: a few flags of each type with defaults.
struct Flags {
  bool version = false;
  bool debug = true;
  std::string root = "/default";
  std::int64_t port = 8005;
  FlagSet set;

  // The field initialisers have run by now, so the registered values already hold their defaults.
  // The set keeps pointers into this object, which therefore must stay in place; the set's deleted
  // copy operations see to that.
  Flags() {
    set.Bool("version", &version);
    set.Bool("debug", &debug);
    set.String("root", &root);
    set.Int64("port", &port);
  }
};

TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool version;
    bool debug;
    std::string root;
    std::int64_t port;
    std::vector<std::string> rest;
  };
  // Each row lists the state of every field, changed or not, so a flag that wrote to the wrong
  // target would show up too.
  const Case cases[] = {
      {{}, false, true, "/default", 8005, {}},
      {{"-version"}, true, true, "/default", 8005, {}},
      {{"--version"}, true, true, "/default", 8005, {}},
      {{"-version=false"}, false, true, "/default", 8005, {}},
      {{"-debug=0", "-version=T"}, true, false, "/default", 8005, {}},
      {{"-root", "/vol1/x"}, false, true, "/vol1/x", 8005, {}},
      {{"--root=/vol1/y", "-port=9000"}, false, true, "/vol1/y", 9000, {}},
      {{"-root="}, false, true, "", 8005, {}},               // empty value after "="
      {{"-root", "-port"}, false, true, "-port", 8005, {}},  // the next argument is the value, dash or not
      {{"-port", "-1"}, false, true, "/default", -1, {}},
      {{"-port", "0x1F"}, false, true, "/default", 31, {}},
      {{"-port", "010"}, false, true, "/default", 8, {}},
      {{"-port=+7"}, false, true, "/default", 7, {}},
      {{"-version", "serve", "-port", "1"}, true, true, "/default", 8005, {"serve", "-port", "1"}},
      {{"-version", "--", "-port", "1"}, true, true, "/default", 8005, {"-port", "1"}},
      {{"-", "-port", "1"}, false, true, "/default", 8005, {"-", "-port", "1"}},  // lone dash is no flag
      {{"-port", "1", "-port", "2"}, false, true, "/default", 2, {}},             // last one wins
      {{"-version", "false"}, true, true, "/default", 8005, {"false"}},  // a bool never takes the next argument
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Flags f;
    ParseResult r = f.set.Parse(c.args);
    ASSERT_EQ(r.status, ParseStatus::Ok) << r.message;
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.debug, c.debug);
    EXPECT_EQ(f.root, c.root);
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(r.rest, c.rest);
  }
}

// The messages are compared word for word, and they name the flag with one dash however it was
// typed: "--nope=1" is reported as -nope, without its value.
TEST(FlagSetTest, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ParseStatus status;
    std::string message;
  };
  // Numbers fail for different reasons: "1.5" leaves ".5" unread, the twenty nines overflow even
  // the unsigned 64-bit magnitude, and "" has no digits. "---version" is bad syntax because a dash
  // remains after two are taken off.
  const Case cases[] = {
      {{"-x"}, ParseStatus::Error, "flag provided but not defined: -x"},
      {{"--nope=1"}, ParseStatus::Error, "flag provided but not defined: -nope"},
      {{"-Version"}, ParseStatus::Error, "flag provided but not defined: -Version"},  // names are exact
      {{"-h"}, ParseStatus::Help, ""},
      {{"-help"}, ParseStatus::Help, ""},
      {{"--help"}, ParseStatus::Help, ""},
      {{"-port"}, ParseStatus::Error, "flag needs an argument: -port"},
      {{"-root"}, ParseStatus::Error, "flag needs an argument: -root"},
      {{"-port", "eighty"}, ParseStatus::Error, "invalid value \"eighty\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       ParseStatus::Error,
       "invalid value \"99999999999999999999\" for flag -port: parse error"},
      {{"-port="}, ParseStatus::Error, "invalid value \"\" for flag -port: parse error"},
      {{"-port=1.5"}, ParseStatus::Error, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-version=yes"}, ParseStatus::Error, "invalid boolean value \"yes\" for -version: parse error"},
      {{"---version"}, ParseStatus::Error, "bad flag syntax: ---version"},
      {{"-=1"}, ParseStatus::Error, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Flags f;
    ParseResult r = f.set.Parse(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(FlagSetTest, ParsingStopsAtTheFirstErrorAndDefinedHelpIsAFlag) {
  Flags f;
  ParseResult r = f.set.Parse({"-port", "1", "-bogus", "-root", "/r"});
  EXPECT_EQ(r.status, ParseStatus::Error);
  // The port was stored before the unknown flag was met and is not rolled back; -root comes after
  // it and is not reached.
  EXPECT_EQ(f.port, 1);
  EXPECT_EQ(f.root, "/default");

  // Defining "h" takes only that name away from the built-in help; "-help" still answers Help.
  FlagSet set;
  bool h = false;
  set.Bool("h", &h);
  EXPECT_EQ(set.Parse({"-h"}).status, ParseStatus::Ok);
  EXPECT_TRUE(h);
  EXPECT_EQ(set.Parse({"-help"}).status, ParseStatus::Help);
}

// Covers both ends of the range and the first value beyond each. The negative end has a magnitude
// of 2^63, one more than the positive end allows.
TEST(FlagSetTest, Int64Limits) {
  const std::pair<const char*, std::int64_t> ok[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, value] : ok) {
    Flags f;
    ASSERT_EQ(f.set.Parse({"-port", text}).status, ParseStatus::Ok) << text;
    EXPECT_EQ(f.port, value);
  }
  // The last three are malformed rather than too large: "0x" has no digits after its prefix, "--1"
  // keeps a second sign after the first is removed, and "- 1" has a space where a digit is needed.
  // They arrive as values, since -port takes the next argument whatever it starts with.
  for (const char* text : {"9223372036854775808", "-9223372036854775809", "0x", "--1", "- 1"}) {
    Flags f;
    EXPECT_EQ(f.set.Parse({"-port", text}).status, ParseStatus::Error) << text;
  }
}

}  // namespace
}  // namespace zelk::flagset
