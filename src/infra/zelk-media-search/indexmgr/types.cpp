/*
 * Converts the index's records to and from JSON through the to_json and from_json hooks that
 * nlohmann::json finds by argument type. Reading is lenient about absent keys, which take the
 * default given beside them, but a key present with the wrong type, null included, throws. The
 * search answers have only the writing half.
 */
#include "infra/zelk-media-search/indexmgr/types.h"

namespace zelk::indexmgr {

void to_json(nlohmann::json& j, const MediaItem& m) {
  j = {{"id", m.ID},           {"name", m.Name},       {"py", m.Py},         {"pinyin", m.Pinyin},
       {"alias", m.Alias},     {"desc", m.Desc},       {"persons", m.Persons}, {"actors", m.Actors},
       {"roles", m.Roles},     {"type", m.Type},       {"tags", m.Tags}};
}

// Assigns every field, so an m that is used again keeps nothing of its earlier contents:
// {"id":"7"} leaves an empty name and empty lists.
void from_json(const nlohmann::json& j, MediaItem& m) {
  m.ID = j.value("id", std::string());
  m.Name = j.value("name", std::string());
  m.Py = j.value("py", std::vector<std::string>());
  m.Pinyin = j.value("pinyin", std::vector<std::string>());
  m.Alias = j.value("alias", std::vector<std::string>());
  m.Desc = j.value("desc", std::string());
  m.Persons = j.value("persons", std::vector<std::string>());
  m.Actors = j.value("actors", std::vector<std::string>());
  m.Roles = j.value("roles", std::vector<std::string>());
  m.Type = j.value("type", std::string());
  m.Tags = j.value("tags", std::vector<std::string>());
}

void to_json(nlohmann::json& j, const SearchItem& s) {
  j = {{"text", s.Text}, {"size", s.Size}, {"from", s.From}, {"matches", s.Matches}};
}

void from_json(const nlohmann::json& j, SearchItem& s) {
  s.Text = j.value("text", std::string());
  s.Size = j.value("size", 0);
  s.From = j.value("from", 0);
  s.Matches = j.value("matches", std::vector<std::map<std::string, std::string>>());
}

void to_json(nlohmann::json& j, const DocumentMatch& d) {
  j = {{"id", d.ID}, {"score", d.Score}};
  if (!d.Fragments.empty()) j["fragments"] = d.Fragments;
}

// The hits are converted one by one through the DocumentMatch overload above.
void to_json(nlohmann::json& j, const SearchResult& r) {
  j = {{"code", r.Code},       {"msg", r.Msg},   {"hits", r.Hits},
       {"totalHits", r.Total}, {"cost", r.Cost}, {"maxScore", r.MaxScore}};
}

}  // namespace zelk::indexmgr
