// The text search: index hits turned into readable catalogue entries and
// people, capped per type and ordered for the apps.
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/cache/mdb/mdb.h"
#include "internal/handler/item_access.h"
#include "internal/handler/item_convert.h"
#include "internal/handler/search_list.h"
#include "internal/service/search/search.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/person.h"
#include "internal/storage/tag.h"
#include "internal/util/json_text.h"

namespace zelk::handler {
namespace {

constexpr std::int64_t kSearchHits = 80;
constexpr std::size_t kSearchPerTypeCap = 20;

std::size_t SearchUtf8Length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char ch : s) {
    if ((ch & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The people of one zelk id count as one; a person without one stands alone.
std::string SearchPersonKey(const storage::Person& p) {
  return p.ZelkId.empty() ? "guid:" + p.Guid : p.ZelkId;
}

// Whether a goes before b: a film before anything else and anything before
// a person, unless b scored over a fifth more than a. This is no strict weak
// order for every mix of scores, so the entries are ordered by a stable
// insertion pass, which is defined for any such test and keeps hit order
// wherever the test does not hold.
bool SearchGoesBefore(const model::ItemInfo& a, const model::ItemInfo& b,
                      const std::unordered_map<std::string, double>& scores) {
  auto score = [&](const model::ItemInfo& e) {
    auto it = scores.find(e.Guid);
    return it == scores.end() ? 0.0 : it->second;
  };
  if (1.2 * score(a) < score(b)) return false;
  if (a.Type == itemtype::Movie.Name() && b.Type != itemtype::Movie.Name()) return true;
  return a.Type != itemtype::Person.Name() && b.Type == itemtype::Person.Name();
}

void SearchOrder(std::vector<model::ItemInfo>& entries, const std::unordered_map<std::string, double>& scores) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    for (std::size_t j = i; j > 0 && SearchGoesBefore(entries[j], entries[j - 1], scores); --j) {
      std::swap(entries[j], entries[j - 1]);
    }
  }
}

// The rows of a search's title hits, read in rounds as the hits are taken in
// order: a round reads, from the first hit not yet read, as many hits of each
// indexed type as that type may still take (and every hit of no known type),
// so that the hits past a full type, most of a page of 80, are never read. A
// round more follows only when a hit read turns out not to be answered (a
// title of no readable library, or one that fails the one-character rule).
// Skipping a hit of a full type takes its indexed type for its row's, as
// choosing the table to look a hit up in already does.
class SearchRowReader {
 public:
  SearchRowReader(const std::vector<search::ZelkDocumentMatch>& hits, const std::vector<std::string>& readable)
      : hits_(hits), readable_(readable) {}

  // The row of hit `at`, nullptr when it is no readable title. `taken` holds
  // how many titles of each type are answered so far.
  const storage::ItemInLibrary* Row(std::size_t at, const std::map<std::string, std::size_t>& taken) {
    const std::string& guid = hits_[at].ID;
    if (!read_.contains(guid)) ReadFrom(at, taken);
    auto it = rows_.find(guid);
    return it == rows_.end() ? nullptr : &it->second;
  }

  // Whether hit `at` cannot be answered because its indexed type has all it
  // may take; such a hit is not read.
  bool TypeIsFull(std::size_t at, const std::map<std::string, std::size_t>& taken) const {
    const std::string& type = hits_[at].Type;
    if (type.empty() || read_.contains(hits_[at].ID)) return false;
    auto it = taken.find(type);
    return it != taken.end() && it->second >= kSearchPerTypeCap;
  }

 private:
  void ReadFrom(std::size_t at, const std::map<std::string, std::size_t>& taken) {
    std::map<std::string, std::size_t> wanted = taken;
    std::vector<std::string> guids;
    for (std::size_t i = at; i < hits_.size(); ++i) {
      const auto& h = hits_[i];
      if (h.Type == itemtype::Person.Name() || read_.contains(h.ID)) continue;
      if (!h.Type.empty() && wanted[h.Type]++ >= kSearchPerTypeCap) continue;
      read_.insert(h.ID);
      guids.push_back(h.ID);
    }
    for (auto& e : storage::GetItemEntriesInLibraries(guids, readable_)) {
      std::string guid = e.Row.Guid;
      rows_.try_emplace(std::move(guid), std::move(e));
    }
  }

  const std::vector<search::ZelkDocumentMatch>& hits_;
  const std::vector<std::string>& readable_;
  std::unordered_set<std::string> read_;
  std::unordered_map<std::string, storage::ItemInLibrary> rows_;
};

}  // namespace

void patchGenreTag(std::vector<model::ItemInfo>& list, const std::vector<storage::Item>& rows) {
  std::vector<std::string> guids;
  for (const auto& r : rows) guids.push_back(r.Guid);
  if (guids.empty()) return;
  std::unordered_map<std::string, std::vector<std::int64_t>> genres;
  for (const auto& tag : storage::GetTagByItemGuidsAndType(guids, tagtype::Genre)) {
    std::int64_t id = 0;
    const char* end = tag.Tag.data() + tag.Tag.size();
    if (auto [ptr, ec] = std::from_chars(tag.Tag.data(), end, id); ec != std::errc() || ptr != end) id = 0;
    genres[tag.ItemGuid].push_back(id);
  }
  for (auto& e : list) {
    if (auto it = genres.find(e.Guid); it != genres.end()) e.Genres = it->second;
  }
}

model::Result GetSearchList(const std::string& text, const model::ItemListReq& req) {
  if (text.empty()) return model::Success(model::Json::array());
  const std::vector<std::string> readable = GetUserAccessItemGuid(req.UserGuid, req.AncestorGuid);
  if (readable.empty()) return model::Success(model::Json::array());

  const search::ZelkSearchResult found = search::DoSearch({.Text = text, .Size = kSearchHits, .From = 0});
  if (found.Hits.empty()) return model::Success(model::Json::array());
  // A hit is looked up only where its indexed type says it lives: a guid
  // sought in the other table costs a lookup that finds nothing. A hit
  // whose type the index does not know is sought in both.
  std::vector<std::string> personIds;
  for (const auto& h : found.Hits) {
    if (h.Type == itemtype::Person.Name() || h.Type.empty()) personIds.push_back(h.ID);
  }
  SearchRowReader titles(found.Hits, readable);
  storage::SqlLimitReq personColumns{.Columns = {"guid", "zelk_id", "imdb_id", "name", "profile_path", "biography"}};
  const std::vector<storage::Person> persons =
      personIds.empty() ? std::vector<storage::Person>{} : storage::GetPersonByGuidList(personIds, &personColumns);
  std::unordered_map<std::string, const storage::Person*> personByGuid;
  for (const auto& p : persons) personByGuid.try_emplace(p.Guid, &p);

  const bool oneCharacter = SearchUtf8Length(text) <= 1;
  std::unordered_map<std::string, double> scores;
  std::map<std::string, std::size_t> takenPerType;
  std::set<std::string> takenGuids;
  std::vector<std::string> personKeys;  // in the order taken
  std::map<std::string, std::vector<std::string>> personGuidsByKey;
  std::vector<model::ItemInfo> entries;
  std::vector<storage::Item> takenRows;
  std::vector<std::size_t> titleAt;  // where each taken title's entry goes
  std::vector<const storage::ItemInLibrary*> titleRows;
  for (std::size_t at = 0; at < found.Hits.size(); ++at) {
    const auto& hit = found.Hits[at];
    scores.try_emplace(hit.ID, hit.Score);
    // An item linked to two readable libraries is read twice, but is one
    // title: it is answered once.
    if (!takenGuids.insert(hit.ID).second) continue;
    if (hit.Type == itemtype::Person.Name() || titles.TypeIsFull(at, takenPerType)) {
      // Not a title, or one that could not be taken.
    } else if (const storage::ItemInLibrary* title = titles.Row(at, takenPerType)) {
      const storage::Item& row = title->Row;
      std::size_t& taken = takenPerType[row.Type.Name()];
      if (taken < kSearchPerTypeCap && (!oneCharacter || row.Title.find(text) != std::string::npos)) {
        // Filled in below, once every title is known.
        titleAt.push_back(entries.size());
        entries.emplace_back();
        titleRows.push_back(title);
        takenRows.push_back(row);
        ++taken;
      }
    }
    if (auto it = personByGuid.find(hit.ID); it != personByGuid.end()) {
      const storage::Person& p = *it->second;
      const std::string key = SearchPersonKey(p);
      if ((!oneCharacter || p.Name.find(text) != std::string::npos) && !personGuidsByKey.contains(key)) {
        personGuidsByKey[key] = p.ZelkId.empty() ? std::vector<std::string>{p.Guid} : std::vector<std::string>{};
        personKeys.push_back(key);
        entries.push_back(getItemInfoFromPerson(p, 0));
      }
    }
  }

  std::vector<const storage::Item*> rowsOfTitles;
  for (const storage::ItemInLibrary* t : titleRows) rowsOfTitles.push_back(&t->Row);
  std::vector<model::ItemInfo> titleEntries = getItemInfosFromItemRows(rowsOfTitles);
  for (std::size_t i = 0; i < titleAt.size(); ++i) {
    model::ItemInfo& e = entries[titleAt[i]];
    e = std::move(titleEntries[i]);
    // The title's video duration, as the item list's entry of it carries.
    e.Duration = titleRows[i]->NewestVideoDuration;
    if (auto library = mdbcache::Single::GetByGuid(titleRows[i]->Library)) {
      e.AncestorName = library->Name;
      e.AncestorGuid = library->Guid;
      e.AncestorCategory = library->Category;
    }
  }

  // Every row of a taken person's zelk id (the same person in other
  // languages) counts its titles too.
  std::vector<std::string> zelkIds;
  for (const auto& key : personKeys) {
    if (!key.starts_with("guid:")) zelkIds.push_back(key);
  }
  if (!zelkIds.empty()) {
    storage::SqlLimitReq columns{.Columns = {"guid", "zelk_id", "imdb_id"}};
    for (const auto& p : storage::GetPersonByZelkIdList(zelkIds, &columns)) {
      if (auto it = personGuidsByKey.find(p.ZelkId); it != personGuidsByKey.end()) it->second.push_back(p.Guid);
    }
  }
  std::map<std::string, std::int64_t> titlesByKey;
  std::vector<std::vector<std::string>> groups;
  for (const auto& [key, guids] : personGuidsByKey) groups.push_back(guids);
  const std::vector<std::int64_t> counts = storage::CountItemByPersonGroups(readable, groups);
  std::size_t group = 0;
  for (const auto& [key, guids] : personGuidsByKey) titlesByKey[key] = counts[group++];
  std::erase_if(entries, [&](model::ItemInfo& e) {
    if (e.Type != itemtype::Person.Name()) return false;
    const std::string key = e.ZelkId.empty() ? "guid:" + e.Guid : e.ZelkId;
    e.NumberOfItem = titlesByKey[key];
    return e.NumberOfItem <= 0;
  });

  patchTVInfo(entries);
  patchResolutionTag(entries);
  patchGenreTag(entries, takenRows);
  SearchOrder(entries, scores);
  util::JsonText w;
  // About a kilobyte an entry, as the list page's.
  w.Reserve(1024 * (entries.size() + 1));
  w.BeginArray();
  for (const auto& e : entries) e.WriteJson(w);
  w.EndArray();
  return model::SuccessText(w.Take());
}

}  // namespace zelk::handler
