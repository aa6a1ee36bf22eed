/*
 * Googletest cases for the JSON reader: member lookup, decoding into records, parsing with a
 * nesting bound, and the short previews used in errors. Most decoding cases run JSON text through
 * Decode into an Answer, which reaches the ReadJson overloads below and comes back through Reader
 * as one kept error or success. The depth cases build their input with Nested and sit exactly on
 * the bound and one past it. The cases share no state, so they can run in any order.
 */
#include "infra/jsonx/jsonx.h"

#include <gtest/gtest.h>

namespace zelk::jsonx {
namespace {

struct Inner {
  std::string name;
};
// Found by argument-dependent lookup, so it has to stand in the namespace of Inner; elsewhere
// Inner would not satisfy Readable and Read would not compile for the items vector.
void ReadJson(Reader& r, Inner& v) {
  r.Field("name", v.name);
}

// One member for each kind of target the tests need. The starting values of result, errCode and
// limit appear in no input, so a member left alone can be told from one that was read.
struct Answer {
  std::string result = "unset";
  std::int64_t errCode = -1;
  std::int16_t limit = 7;
  bool ok = false;
  double ratio = 0;
  std::vector<Inner> items;
  std::optional<std::string> note;
  nlohmann::json raw;
};
// The JSON name may differ from the member: "errno" fills errCode. Field returns the reader, and a
// failure in one link does not stop the later ones.
void ReadJson(Reader& r, Answer& a) {
  r.Field("result", a.result)
      .Field("errno", a.errCode)
      .Field("limit", a.limit)
      .Field("ok", a.ok)
      .Field("ratio", a.ratio)
      .Field("items", a.items)
      .Field("note", a.note)
      .Field("raw", a.raw);
}

TEST(JsonxTest, FindCiPrefersExactNameThenIgnoresCase) {
  // The plain json type keeps members sorted by name, so "UID" comes before "uid"; a search that
  // only ignored case would stop at 1 instead of 2.
  auto j = nlohmann::json::parse(R"({"UID":1,"uid":2,"Name":"x"})");
  EXPECT_EQ(*FindCi(j, "uid"), 2);
  EXPECT_EQ(*FindCi(j, "NAME"), "x");
  // A name that is merely the start of a member's name does not match.
  EXPECT_EQ(FindCi(j, "nam"), nullptr);
  EXPECT_EQ(FindCi(nlohmann::json::array(), "x"), nullptr);
}

TEST(JsonxTest, DecodesMembersIgnoringCaseAndUnknownMembers) {
  // Covers several rules at once: 65280 is too big for int16 but fits errCode, the integer 2 is
  // accepted for a double, and "extra" is skipped because no Field asks for it.
  auto j = nlohmann::json::parse(
      R"({"Result":"succ","ERRNO":65280,"Limit":3,"ok":true,"ratio":2,"Items":[{"NAME":"a"},{"name":"b"}],
          "extra":{"deep":[1,2]},"raw":[1]})");
  Answer a;
  ASSERT_TRUE(Decode(j, a).has_value());
  EXPECT_EQ(a.result, "succ");
  EXPECT_EQ(a.errCode, 65280);
  EXPECT_EQ(a.limit, 3);
  EXPECT_TRUE(a.ok);
  EXPECT_DOUBLE_EQ(a.ratio, 2.0);
  ASSERT_EQ(a.items.size(), 2u);
  EXPECT_EQ(a.items[1].name, "b");
  EXPECT_FALSE(a.note.has_value());
  EXPECT_EQ(a.raw, nlohmann::json::array({1}));
}

TEST(JsonxTest, AbsentAndNullMembersKeepTheirValues) {
  Answer a;
  // Null does not clear an optional: Read returns on null before it reaches the branch for
  // optionals, so the old text stays.
  a.note = "kept";
  ASSERT_TRUE(Decode(nlohmann::json::parse(R"({"result":null,"note":null})"), a).has_value());
  EXPECT_EQ(a.result, "unset");
  EXPECT_EQ(a.errCode, -1);
  EXPECT_EQ(a.note, "kept");
  ASSERT_TRUE(Decode(nlohmann::json(nullptr), a).has_value());
}

// Each text breaks one member, and the error has to name that member. The int16 target holds
// -32768 to 32767, so 40000 would wrap to -25536; 18446744073709551615 is stored as unsigned and
// exceeds the int64 maximum.
TEST(JsonxTest, WrongTypesAndOutOfRangeNumbersAreErrors) {
  struct Case {
    const char* text;
    const char* where;
  };
  const Case cases[] = {
      {R"({"limit":40000})", "limit"},  // would wrap in int16
      {R"({"limit":-40000})", "limit"},
      {R"({"errno":18446744073709551615})", "errno"},
      {R"({"errno":1.5})", "errno"},
      {R"({"errno":"12"})", "errno"},
      {R"({"ok":1})", "ok"},
      {R"({"result":5})", "result"},
      {R"({"items":{"name":"a"}})", "items"},
      {R"({"items":[{"name":3}]})", "items[0].name"},
  };
  for (const auto& c : cases) {
    Answer a;
    auto s = Decode(nlohmann::json::parse(c.text), a);
    ASSERT_FALSE(s.has_value()) << c.text;
    // The path grows on the way down: Decode starts with "value", Field adds ".items", the vector
    // branch "[0]" and the nested reader ".name". Searching for a part of it keeps the test
    // independent of the rest of the message.
    EXPECT_NE(s.error().Text().find(c.where), std::string::npos) << s.error().Text();
  }
  Answer a;
  EXPECT_FALSE(Decode(nlohmann::json::array(), a).has_value());
}

TEST(JsonxTest, UnsignedTargetsRefuseNegatives) {
  // Starts at 9 so that a refused -1 can be seen to leave the target untouched; the second value
  // is the largest a uint32 holds and must still pass.
  std::uint32_t u = 9;
  EXPECT_FALSE(Decode(nlohmann::json(-1), u).has_value());
  EXPECT_EQ(u, 9u);
  EXPECT_TRUE(Decode(nlohmann::json(4294967295ull), u).has_value());
  EXPECT_EQ(u, 4294967295u);
}

TEST(JsonxTest, ParseFirstTakesTheFirstValueOnly) {
  EXPECT_EQ(*ParseFirst(R"({"a":1} {"a":2})"), nlohmann::json::parse(R"({"a":1})"));
  EXPECT_EQ(*ParseFirst("[1]\ntrailing garbage"), nlohmann::json::array({1}));
  EXPECT_FALSE(ParseFirst("").has_value());
  EXPECT_FALSE(ParseFirst("   ").has_value());
  EXPECT_FALSE(ParseFirst("{\"a\":").has_value());
}

// Wraps `inner` in `levels` arrays: Nested(2) gives "[[1]]", which is two levels deep because the
// number itself adds none.
std::string Nested(int levels, std::string_view inner = "1") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// An outside service's answer is held to the bound of a client's body; what
// follows the first value is not read, however it nests.
TEST(JsonxTest, ParseFirstNestsAtMostTheBound) {
  EXPECT_EQ(ParseFirst(Nested(kMaxClientDepth))->dump(), Nested(kMaxClientDepth));
  // The enclosing object counts as a level too, so 255 arrays inside it make exactly 256.
  EXPECT_TRUE(ParseFirst(R"({"a":)" + Nested(kMaxClientDepth - 1) + "}").has_value());
  EXPECT_FALSE(ParseFirst(Nested(kMaxClientDepth + 1)).has_value());
  EXPECT_FALSE(ParseFirst(R"({"a":)" + Nested(kMaxClientDepth) + "}").has_value());
  // The text also lacks its closing brackets, so looking for "deeper" shows that the depth is
  // reported and not the missing end.
  const auto far = ParseFirst(std::string(1'000'000, '['));
  ASSERT_FALSE(far.has_value());
  EXPECT_NE(far.error().Text().find("deeper"), std::string::npos) << far.error().Text();
  EXPECT_EQ(*ParseFirst("[1] " + std::string(100'000, '[')), nlohmann::json::array({1}));
}

TEST(JsonxTest, ClientTextNestsAtMostTheBound) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // In the text case the escaped quote does not end the string, so the "[{" after it is still
  // text. The siblings lie at 1 + 255 = 256 levels each, since depth falls again at a closing
  // bracket. The lone "{" is within the bound and fails only in the parse.
  const Case cases[] = {
      {"arrays at the bound", Nested(kMaxClientDepth), true},
      {"arrays one past", Nested(kMaxClientDepth + 1), false},
      {"objects at the bound", R"({"a":)" + Nested(kMaxClientDepth - 1) + "}", true},
      {"objects one past", R"({"a":)" + Nested(kMaxClientDepth) + "}", false},
      {"far past, unclosed", std::string(100'000, '{'), false},
      {"brackets in texts do not count", R"({"a":")" + std::string(1000, '[') + R"(\"[{"})", true},
      {"siblings do not add up", "[" + Nested(kMaxClientDepth - 1) + "," + Nested(kMaxClientDepth - 1) + "]", true},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both JSON types go through the same depth check but are separate instantiations of
    // ParseClient, hence both are tried.
    auto plain = ParseClient(c.text);
    auto ordered = ParseClient<nlohmann::ordered_json>(c.text);
    EXPECT_EQ(plain.has_value(), c.parses);
    EXPECT_EQ(ordered.has_value(), c.parses);
    if (!plain) {
      EXPECT_LT(plain.error().Text().size(), 100u) << "the client's text stays out of the error";
    }
  }
}

// A value of the wrong type is named by a short preview, however deep or
// long it is: a whole dump of a deep value would overflow the stack.
TEST(JsonxTest, MismatchShowsAPreviewOfAnyValue) {
  // Uses the library's own parse, since ParseClient would refuse a value this deep.
  auto deep = nlohmann::json::parse(R"({"result":)" + Nested(100'000) + "}");
  ASSERT_FALSE(deep.is_discarded());
  // The null result is skipped, so the error comes from the megabyte of text where a bool belongs.
  auto longText = nlohmann::json{{"result", nullptr}, {"ok", std::string(1 << 20, 'x')}};
  struct Case {
    const char* name;
    // A reference, because copying the deep value would recurse once per level.
    const nlohmann::json& value;
    std::string shown;
  };
  const Case cases[] = {
      {"deep array", deep, std::string(64, '[') + "..."},
      {"long text", longText, R"("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a;
    auto s = Decode(c.value, a);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().Text().find(c.shown), std::string::npos) << s.error().Text();
    EXPECT_LT(s.error().Text().size(), 160u);
  }
  std::map<std::string, int> counts;
  // Here the key is the long part: the map branch puts only its first 64 characters and "..." into
  // the path.
  auto longKey = Decode(nlohmann::json{{std::string(1 << 20, 'k'), "x"}}, counts);
  ASSERT_FALSE(longKey.has_value());
  EXPECT_LT(longKey.error().Text().size(), 200u);
  EXPECT_EQ(Preview(nlohmann::json::parse(R"({"a":[1,"b",null],"c":{}})")), R"({"a":[1,"b",null],"c":{}})");
  // The eight characters kept are {"z":1," and the ordered type leaves z ahead of a.
  EXPECT_EQ(Preview(nlohmann::ordered_json::parse(R"({"z":1,"a":2})"), 8), R"({"z":1,"...)");
}

}  // namespace
}  // namespace zelk::jsonx
