/*
 * Checks the ASCII text helpers, mostly with tables of inputs and wanted results that a loop runs
 * through. The rows favour the edges: empty text, bytes just outside the letter ranges, UTF-8
 * sequences that must pass unchanged, and text made up only of what is trimmed. One test instead
 * compares folding and the whitespace set with the C library for all 256 byte values.
 */
#include "infra/textx/textx.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace zelk::textx {
namespace {

// The characters @ [ ` { sit just outside A-Z and a-z, so a range that is off by one fails. The
// row with a NUL gives its length, since a plain literal would end at the NUL.
TEST(TextxTest, AsciiLowerChangesOnlyAsciiLetters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Content-TYPE", "content-type"},
      {"AZaz09@[`{", "azaz09@[`{"},
      {"\xc3\x84pfel \xc3\x9c", "\xc3\x84pfel \xc3\x9c"},  // UTF-8 capitals stay
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(AsciiLower(c.in), c.want) << c.in;
}

// The helpers this replaces called std::tolower/std::isspace in the C locale;
// every byte must come out the same.
TEST(TextxTest, MatchesTheCLocaleForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // char may be signed, so the result is cast back to 0..255 before it is compared with what
    // std::tolower returns.
    EXPECT_EQ(static_cast<unsigned char>(AsciiLower(c)), std::tolower(b)) << b;
    EXPECT_EQ(kAsciiSpace.find(c) != std::string_view::npos, std::isspace(b) != 0) << b;
  }
}

// [ and { differ by 0x20, just as A and a do, so folding by that bit alone would wrongly match
// them.
TEST(TextxTest, EqualsIgnoreAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},           {"UTF-8", "utf-8", true},
      {"utf-8", "utf-", false}, {"\xc3\x84", "\xc3\xa4", false},  // only ASCII folds
      {"a", "b", false},        {"[", "{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualsIgnoreAsciiCase(c.a, c.b), c.want) << c.a << " / " << c.b;
}

// A prefix longer than the text is refused by its size, as with Media and mediax.
TEST(TextxTest, StartsWithIgnoreAsciiCase) {
  struct Case {
    std::string_view text, prefix;
    bool want;
  } cases[] = {
      {"HTTPS://x", "https://", true},           {"http:/", "http://", false}, {"", "", true}, {"abc", "", true},
      {"MediaBrowser x", "mediabrowser ", true}, {"Media", "mediax", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StartsWithIgnoreAsciiCase(c.text, c.prefix), c.want) << c.text;
}

TEST(TextxTest, Trim) {
  struct Case {
    std::string_view in;
    std::string_view set;
    // left and right name the side that is trimmed: left keeps the trailing characters and right
    // the leading ones.
    std::string_view both, left, right;
  } cases[] = {
      {"", kAsciiSpace, "", "", ""},
      {" \t\r\n\v\f", kAsciiSpace, "", "", ""},
      {" \ta b\r\n", kAsciiSpace, "a b", "a b\r\n", " \ta b"},
      {"\xe3\x80\x80x\xc2\xa0", kAsciiSpace, "\xe3\x80\x80x\xc2\xa0", "\xe3\x80\x80x\xc2\xa0",
       "\xe3\x80\x80x\xc2\xa0"},  // Unicode spaces are not ASCII
      {" \t x\n \t", " \t", "x\n", "x\n \t", " \t x\n"},
      {"\"\"v\"", "\"", "v", "v\"", "\"\"v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimAscii(c.in, c.set), c.both) << c.in;
    EXPECT_EQ(TrimAsciiLeft(c.in, c.set), c.left) << c.in;
    EXPECT_EQ(TrimAsciiRight(c.in, c.set), c.right) << c.in;
  }
}

// Trimming stops at one character, so "///" becomes "/", and the empty path is never asked for its
// last character.
TEST(TextxTest, TrimTrailingSlashes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""}, {"/", "/"}, {"///", "/"}, {"/a/b/", "/a/b"}, {"/a//", "/a"}, {"a", "a"}, {"/a/b", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimTrailingSlashes(c.in), c.want) << c.in;
}

TEST(TextxTest, Join) {
  struct Case {
    std::vector<std::string> parts;
    std::string_view separator;
    // Two empty parts show the difference: Join writes one separator, while the other form writes
    // none because its output is still empty.
    std::string plain, skippingLeadingEmpty;
  } cases[] = {
      {{}, ",", "", ""},
      {{"a"}, ",", "a", "a"},
      {{"a", "b", "c"}, ", ", "a, b, c", "a, b, c"},
      {{"a", "", "b"}, ",", "a,,b", "a,,b"},
      {{"", "", "a", "", "b"}, ",", ",,a,,b", "a,,b"},
      {{"", ""}, ",", ",", ""},
      {{"x", "y"}, "", "xy", "xy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Join(c.parts, c.separator), c.plain);
    EXPECT_EQ(JoinSkippingLeadingEmpty(c.parts, c.separator), c.skippingLeadingEmpty);
  }
}

}  // namespace
}  // namespace zelk::textx
