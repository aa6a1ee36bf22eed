#include "internal/util/json_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace zelk::util {
namespace {

using Doc = nlohmann::ordered_json;

std::string Printed(const Doc& d) {
  return d.dump(-1, ' ', false, Doc::error_handler_t::replace);
}

// Clients parse the text and the record tests pin the document form, so every
// text must be exactly what printing the document gives.
TEST(JsonTextTest, StringsAreWrittenAsTheDocumentPrintsThem) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "",
      "plain ascii",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      "nul \0 and \x01\x1f\x7f"s,
      "未知季 ©豆瓣 emoji \xF0\x9F\x8E\xAC",
      "cut \xE6\x9C",                     // a sequence cut short at the end
      "stray \x80 continuation",          // a continuation byte alone
      "overlong \xC0\xAF slash",          // an overlong form
      "surrogate \xED\xA0\x80 half",      // an encoded surrogate
      "past \xF4\x90\x80\x80 the last",   // above U+10FFFF
      "bad \xE6\x9C then \" \n escapes",  // a bad sequence followed by escapes
      "\xFF\xFE",
  };
  for (const auto& s : cases) {
    JsonText w;
    w.String(s);
    EXPECT_EQ(w.Text(), Printed(Doc(s))) << ::testing::PrintToString(s);
  }
}

TEST(JsonTextTest, NumbersAreWholeWhenTheyHaveNoFraction) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {25, "25"},
      {-3, "-3"},
      {7.5, "7.5"},
      {0.1, "0.1"},
      {1e20, "1e+20"},
      {2.0 / 3, "0.6666666666666666"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    JsonText w;
    w.Number(c.v);
    EXPECT_EQ(w.Text(), c.text) << c.v;
  }
}

TEST(JsonTextTest, NestedValuesAreSeparatedAsInTheDocument) {
  JsonText w;
  w.BeginObject();
  w.Member("a", std::int64_t{-9223372036854775807 - 1});
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.Key("list");
  w.BeginArray();
  w.BeginObject();
  w.EndObject();
  w.Bool(false);
  w.Null();
  w.Json(Doc{{"k", "v"}, {"n", nullptr}});
  w.EndArray();
  w.Member("z", "end");
  w.EndObject();
  const Doc expected = {{"a", std::numeric_limits<std::int64_t>::min()},
                        {"empty", Doc::array()},
                        {"list", {Doc::object(), false, nullptr, {{"k", "v"}, {"n", nullptr}}}},
                        {"z", "end"}};
  EXPECT_EQ(w.Text(), Printed(expected));
}

// The writer sizes its text ahead and grows it as values come: values that
// cross a growth, long escaped ones and a page-sized answer come out whole.
TEST(JsonTextTest, LargeAnswersAreWrittenWholeAcrossGrowth) {
  const std::string chunks[] = {"x", "tab\there", "未知季 ©", "quote\"", "\x01"};
  Doc doc = Doc::array();
  JsonText w;
  w.Reserve(10);
  w.BeginArray();
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int k = 0; k < i * 3; ++k) text += chunks[(i + k) % 5];
    w.BeginObject();
    w.Member("n", std::int64_t{i});
    w.DataKey(text.substr(0, 40));
    w.String(text);
    w.EndObject();
    doc.push_back(Doc{{"n", i}, {text.substr(0, 40), text}});
  }
  w.EndArray();
  const std::string want = Printed(doc);
  EXPECT_EQ(w.Text(), want);
  EXPECT_EQ(w.Take(), want);
}

}  // namespace
}  // namespace zelk::util
