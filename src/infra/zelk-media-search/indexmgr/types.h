// Records of the media index: the indexed document, batch entries, the query
// record and the search answer, with their JSON forms.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelk::indexmgr {

struct MediaItem {
  std::string ID;
  std::string Name;
  std::vector<std::string> Py;
  std::vector<std::string> Pinyin;
  std::vector<std::string> Alias;
  std::string Desc;
  std::vector<std::string> Persons;
  std::vector<std::string> Actors;
  std::vector<std::string> Roles;
  std::string Type;
  std::vector<std::string> Tags;
  friend bool operator==(const MediaItem&, const MediaItem&) = default;
};
void to_json(nlohmann::json& j, const MediaItem& m);
void from_json(const nlohmann::json& j, MediaItem& m);

struct BatchMediaIndex {
  std::string ID;
  MediaItem Data;
};

struct SearchItem {
  std::string Text;
  int Size = 0;
  int From = 0;
  std::vector<std::map<std::string, std::string>> Matches;  // field -> regular expression
};
void to_json(nlohmann::json& j, const SearchItem& s);
void from_json(const nlohmann::json& j, SearchItem& s);

struct DocumentMatch {
  std::string ID;
  std::string Type;  // the document's "type" as stored; left out of JSON
  double Score = 0;
  std::map<std::string, std::vector<std::string>> Fragments;  // left out of JSON when empty
};
void to_json(nlohmann::json& j, const DocumentMatch& d);

struct SearchResult {
  int Code = 0;
  std::string Msg;
  std::vector<DocumentMatch> Hits;
  std::uint64_t Total = 0;
  std::uint64_t Cost = 0;
  double MaxScore = 0;
};
void to_json(nlohmann::json& j, const SearchResult& r);

}  // namespace zelk::indexmgr
