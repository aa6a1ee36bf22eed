/*
 * Turns catalogue rows into search documents without touching the database. The two builders copy
 * the plain fields, decode the JSON columns for pinyin and alternative titles, and pass list
 * values through a filter that keeps the first of equal texts. A column that cannot be read is
 * logged and leaves its list without those values, so a bad column never costs an item or a person
 * the whole document.
 */
#include "internal/service/search/document.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <map>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "infra/jsonx/jsonx.h"
#include "infra/zlog/zlog.h"

namespace zelk::search {

namespace {

// Appends texts once each, keeping the first occurrence's place.
class Distinct {
 public:
  // Values already in the vector count as seen. The vector is held by reference, so it must
  // outlive this object and be extended only through Add.
  explicit Distinct(std::vector<std::string>& out) : out_(out) {
    for (const auto& s : out_) seen_.insert(s);
  }
  void Add(std::string text) {
    // The set stores a copy first; only then is the text moved into the list.
    if (seen_.insert(text).second) out_.push_back(std::move(text));
  }

 private:
  std::vector<std::string>& out_;
  std::unordered_set<std::string> seen_;
};

// The non-empty pieces of a comma-separated list, untrimmed.
void AddCommaPieces(Distinct& into, std::string_view list) {
  std::size_t start = 0;
  // With "A,,B" the pieces start at 0, 2 and 3; the middle one has its end at its start and is
  // dropped. A trailing comma leaves start equal to the size, which gives one last empty piece,
  // also dropped.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) into.Add(std::string(list.substr(start, end - start)));
    start = end + 1;
  }
}

// The UTF-8 encoding of a code point below 256.
std::string Latin1(unsigned char code) {
  if (code < 0x80) return std::string(1, static_cast<char>(code));
  // Two bytes are enough up to 0xFF: 0xC3 becomes C3 83, the UTF-8 form of U+00C3. Appending the
  // raw byte instead would leave the initials as invalid UTF-8.
  return {static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))};
}

// Whole-text JSON; trailing bytes make it unreadable.
std::optional<nlohmann::json> ParseJson(const std::string& text, std::string& error) {
  // The false argument turns exceptions off, so bad text comes back as a discarded value.
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) {
    error = "invalid JSON";
    return std::nullopt;
  }
  return v;
}

struct AlternativeTitle {
  std::string Iso31661{};
  std::string Title{};
  std::string Type{};
};
void ReadJson(jsonx::Reader& r, AlternativeTitle& t) {
  r.Field("iso_3166_1", t.Iso31661).Field("title", t.Title).Field("type", t.Type);
}

struct AlternativeTitles {
  std::vector<AlternativeTitle> Titles{};
};
void ReadJson(jsonx::Reader& r, AlternativeTitles& t) {
  r.Field("titles", t.Titles);
}

}  // namespace

bool IsFirstLetter(char32_t code) {
  if (code >= U'0' && code <= U'9') return true;
  // Must come before the range check below, since 0xEF lies between 0xD8 and 0xF6.
  if (code == 0xEF) return false;
  if (code <= 0xFF) {
    return (code >= U'A' && code <= U'Z') || (code >= U'a' && code <= U'z') || code == 0xAA || code == 0xBA ||
           (code >= 0xC0 && code <= 0xD6) || (code >= 0xD8 && code <= 0xF6) || code >= 0xF8;
  }
  UErrorCode status = U_ZERO_ERROR;
  const auto c = static_cast<UChar32>(code);
  // Both tests are needed: Han and Cyrillic letters are alphabetic too, and only the script check
  // turns them away.
  return u_isalpha(c) && uscript_getScript(c, &status) == USCRIPT_LATIN && U_SUCCESS(status);
}

std::vector<std::string> getPinyinPrefix(const std::string& pinyin) {
  if (pinyin.empty()) return {};
  // An ordered map, so the initials come out in key order whatever the order in the JSON text.
  std::map<std::string, std::vector<std::string>> readings;
  std::string error;
  auto json = ParseJson(pinyin, error);
  if (json) {
    if (auto s = jsonx::Decode(*json, readings); !s) error = s.error().Text();
  }
  // Parse and decode failures meet here, before readings is used, so a half-decoded map gives
  // nothing.
  if (!error.empty()) {
    zlog::Error("unmarshal pinyin string {} error : {}", pinyin, error);
    return {};
  }
  std::vector<std::string> out;
  Distinct initials(out);
  for (const auto& [text, list] : readings) {
    for (const auto& reading : list) {
      std::string letters;
      std::size_t start = 0;
      while (start < reading.size()) {
        std::size_t end = reading.find(' ', start);
        if (end == std::string::npos) end = reading.size();
        if (end > start) {
          const auto first = static_cast<unsigned char>(reading[start]);
          // Only the byte at the start of a syllable is looked at, so "12" gives "1" and a
          // syllable starting with "-" adds nothing.
          if (IsFirstLetter(first)) letters += Latin1(first);
        }
        start = end + 1;
      }
      if (!letters.empty()) initials.Add(std::move(letters));
    }
  }
  return out;
}

std::vector<std::string> getAlasList(const std::string& alternativeTitles) {
  if (alternativeTitles.empty()) return {};
  AlternativeTitles parsed;
  std::string error;
  auto json = ParseJson(alternativeTitles, error);
  if (json) {
    if (auto s = jsonx::Decode(*json, parsed); !s) error = s.error().Text();
  }
  if (!error.empty()) {
    zlog::Error("unmarshal alternative titles string {} error : {}", alternativeTitles, error);
    return {};
  }
  std::vector<std::string> titles;
  titles.reserve(parsed.Titles.size());
  // Empty and repeated titles are passed on as they are; buildItemIndex drops them.
  for (auto& t : parsed.Titles) titles.push_back(std::move(t.Title));
  return titles;
}

ZelkIndex buildPersonIndex(const storage::Person& person) {
  ZelkIndex doc{.ID = person.Guid, .Name = person.Name, .Type = itemtype::Person.Name()};
  Distinct aliases(doc.Alias);
  AddCommaPieces(aliases, person.AlsoKnowAs);
  doc.Py = getPinyinPrefix(person.Pinyin);
  return doc;
}

ZelkIndex buildItemIndex(const storage::Item& item, const std::vector<storage::Person>& persons,
                         const std::vector<storage::ItemPerson>& links, const itemtype::ItemType& type) {
  // The type comes from the caller and may differ from item.Type.
  ZelkIndex doc{.ID = item.Guid, .Name = item.Title, .Type = type.Name()};
  doc.Py = getPinyinPrefix(item.Pinyin);

  Distinct roles(doc.Roles);
  for (const auto& link : links) {
    if (!link.Role.empty()) roles.Add(link.Role);
  }

  Distinct names(doc.Persons);
  for (const auto& p : persons) {
    if (!p.Name.empty()) names.Add(p.Name);
    AddCommaPieces(names, p.AlsoKnowAs);
  }

  Distinct aliases(doc.Alias);
  // Added first, so an alternative title equal to the original title is the one dropped.
  if (!item.OriginalTitle.empty()) aliases.Add(item.OriginalTitle);
  for (auto& title : getAlasList(item.AlternativeTitles)) {
    if (!title.empty()) aliases.Add(std::move(title));
  }
  return doc;
}

}  // namespace zelk::search
