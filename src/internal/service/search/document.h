// The search documents: one per catalogue item (movie, show, video, folder)
// and one per person, and the index messages the builders of the catalogue
// send when they saved something.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/model/itemtype/itemtype.h"
#include "internal/storage/item.h"
#include "internal/storage/person.h"

namespace zelk::search {

// One index document. List fields hold distinct values; their order carries
// no meaning. Pinyin, Desc, Actors and Tags are part of the index's document
// shape but nothing fills them.
struct ZelkIndex {
  std::string ID{};
  std::string Name{};
  std::vector<std::string> Py{};  // pinyin initials, e.g. "qldyx"
  std::vector<std::string> Pinyin{};
  std::vector<std::string> Alias{};
  std::string Desc{};
  std::vector<std::string> Persons{};
  std::vector<std::string> Actors{};
  std::vector<std::string> Roles{};
  std::string Type{};
  std::vector<std::string> Tags{};

  friend bool operator==(const ZelkIndex&, const ZelkIndex&) = default;
};

// A record to index as it is: a person (Type "Person") or a new folder item.
// Tags and Lan never reach the document.
struct IndexItem {
  std::optional<storage::Item> Item{};
  std::optional<storage::Person> Person{};
  std::vector<storage::Person> Persons{};
  std::vector<storage::ItemPerson> ItemPersons{};
  itemtype::ItemType Type{};
  std::vector<std::string> Tags{};
  std::string Lan{};
};

// An item to index from the library database: a movie, a show or a video.
struct IndexGuid {
  std::string Guid{};
  itemtype::ItemType Type{};
  std::string Lan{};
};

// True when `code` (a Unicode code point) may start a pinyin initial: an
// ASCII digit, or a letter of the Latin script other than U+00EF.
bool IsFirstLetter(char32_t code);

// The distinct initials texts of a `pinyin` column: a JSON object mapping
// texts to lists of readings ("quan li de you xi"). Each reading gives the
// first byte of each space-separated syllable, read as a code point from 0
// to 255 and kept when IsFirstLetter holds. Unreadable JSON gives none.
std::vector<std::string> getPinyinPrefix(const std::string& pinyin);

// The titles of an `alternative_titles` column ({"titles": [{"title": ...}]})
// in order; none when empty or unreadable.
std::vector<std::string> getAlasList(const std::string& alternativeTitles);


// The person's document: name, pinyin initials and the pieces of
// also_know_as ("A,B" -> A, B; kept as written, empty pieces dropped).
ZelkIndex buildPersonIndex(const storage::Person& person);

// The item's document with the names and aliases of `persons` and the roles
// of `links`. Every item handed here has a document, folders included (a
// folder is searchable whether it came from a message or a rebuild).
ZelkIndex buildItemIndex(const storage::Item& item, const std::vector<storage::Person>& persons,
                         const std::vector<storage::ItemPerson>& links, const itemtype::ItemType& type);

}  // namespace zelk::search
