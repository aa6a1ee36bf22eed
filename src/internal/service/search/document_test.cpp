/*
 * Checks the document builders with rows made up in memory, so no database or index is needed. The
 * first tests cover the helpers for letters, pinyin and titles with tables of cases, and the last
 * ones compare whole documents. Lists are compared element by element, so a change in their order
 * fails here even though the order has no meaning for the index.
 */
#include "internal/service/search/document.h"

#include <gtest/gtest.h>

namespace zelk::search {
namespace {

using Texts = std::vector<std::string>;

// The cases sit on the edges of the ranges: 0xD7 and 0xF7 are the multiplication and division
// signs between Latin letters. 0x100 is the first code that goes to ICU, while 0x4E00 (Han) and
// 0x0430 (Cyrillic) are letters of other scripts.
TEST(IsFirstLetterTest, DigitsAndLatinLettersOnly) {
  struct Case {
    char32_t code;
    bool want;
  } cases[] = {
      {U'0', true},  {U'9', true},  {U'a', true},  {U'Z', true},    {0xAA, true},    {0xBA, true},
      {0xC0, true},  {0xD6, true},  {0xD7, false}, {0xD8, true},    {0xF6, true},    {0xF7, false},
      {0xF8, true},  {0xFF, true},  {0xEF, false}, {0xE4, true},    {0xB5, false},   {U' ', false},
      {U'-', false}, {0x80, false}, {0x100, true}, {0x4E00, false}, {0x0430, false},
  };
  for (const auto& c : cases) {
    // The cast makes a failure print the code as a hex number.
    EXPECT_EQ(IsFirstLetter(c.code), c.want) << std::hex << static_cast<std::uint32_t>(c.code);
  }
}

// A string where a list of readings is expected fails the decoding and gives nothing, just like
// text that is not JSON at all.
TEST(PinyinPrefixTest, InitialsOfEveryReading) {
  struct Case {
    const char* name;
    std::string pinyin;
    Texts want;
  } cases[] = {
      {"empty", "", {}},
      {"two identical readings give one text",
       R"({"权力的游戏": ["quan li de you xi", "quan li de you xi"]})",
       {"qldyx"}},
      {"readings of several keys, each once", R"({"a": ["ai ren"], "b": ["ai ren", "bei jing"]})", {"ar", "bj"}},
      {"a number piece gives its first digit", R"({"t": ["di 12 ji"]})", {"d1j"}},
      {"repeated and edge spaces are skipped", R"({"t": ["  da  hua "]})", {"dh"}},
      // A toned syllable starts with the lead byte of its UTF-8 form: "à" is
      // C3 A0, so the initial is U+00C3.
      {"non-ASCII first byte read as a code point", R"({"t": ["ài ren"]})", {"\u00C3r"}},
      // Han characters start with E4..E9 (Latin letters); U+00EF is left out.
      {"lead bytes of Han text", R"({"t": ["权 ｱ"]})", {"\u00E6"}},
      {"nothing usable gives no text", R"({"t": ["- ,"]})", {}},
      {"unreadable JSON", R"({"t": "quan"})", {}},
      {"not JSON", "quan li", {}},
      {"trailing bytes", R"({"t": ["a"]} x)", {}},
      {"null", "null", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getPinyinPrefix(c.pinyin), c.want) << c.name;
  }
}

// Repeats stay in the result, as B does here, and capitalised keys are read as well.
TEST(AlternativeTitlesTest, TitlesInOrder) {
  struct Case {
    std::string json;
    Texts want;
  } cases[] = {
      {"", {}},
      {R"({"titles": [{"iso_3166_1": "US", "title": "B", "type": ""}, {"title": "A"}, {"title": "B"}]})",
       {"B", "A", "B"}},
      {R"({"Titles": [{"Title": "X"}]})", {"X"}},
      {R"({"titles": []})", {}},
      {R"({"titles": "x"})", {}},
      {"[1,2", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getAlasList(c.json), c.want) << c.json;
  }
}

TEST(PersonDocumentTest, NameInitialsAndAliases) {
  // The pieces are A, B, an empty one, A again and " B". The empty one and the second A go, while
  // " B" differs from "B" by its space and stays.
  storage::Person p{.Guid = "p1", .Pinyin = R"({"刘": ["liu de hua"]})", .Name = "Andy", .AlsoKnowAs = "A,B,,A, B"};
  EXPECT_EQ(buildPersonIndex(p), (ZelkIndex{.ID = "p1",
                                            .Name = "Andy",
                                            .Py = {"ldh"},
                                            .Alias = {"A", "B", " B"},  // a space after a comma stays
                                            .Type = "Person"}));
  // Empty pinyin and also_know_as columns are no error and leave their lists empty.
  EXPECT_EQ(buildPersonIndex(storage::Person{.Guid = "p2"}), (ZelkIndex{.ID = "p2", .Type = "Person"}));
}

TEST(ItemDocumentTest, AliasesPersonsAndRoles) {
  // The row says Movie while the call below passes Video, which shows which of the two reaches the
  // document. The first alternative title repeats the original title and the last is empty, so
  // only "The A" is added.
  storage::Item item{.Guid = "m1",
                     .Pinyin = R"({"x": ["fu chou zhe"]})",
                     .Type = itemtype::Movie,
                     .Title = "复仇者",
                     .OriginalTitle = "Avengers",
                     .AlternativeTitles = R"({"titles": [{"title": "Avengers"}, {"title": "The A"}, {"title": ""}]})"};
  // The second person has no name of its own, yet its alias still gets in.
  std::vector<storage::Person> persons = {{.Name = "Alice", .AlsoKnowAs = "Ali,,Alice"},
                                          {.Name = "", .AlsoKnowAs = "Bo"}};
  std::vector<storage::ItemPerson> links = {{.Role = "Hero"}, {.Role = ""}, {.Role = "Hero"}, {.Role = "Villain"}};
  EXPECT_EQ(buildItemIndex(item, persons, links, itemtype::Video), (ZelkIndex{.ID = "m1",
                             .Name = "复仇者",
                             .Py = {"fcz"},
                             .Alias = {"Avengers", "The A"},
                             .Persons = {"Alice", "Ali", "Bo"},
                             .Roles = {"Hero", "Villain"},
                             .Type = "Video"}));  // the given type, not the row's
}

}  // namespace
}  // namespace zelk::search
