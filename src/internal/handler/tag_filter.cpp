/*
 * Answers the filter panels from the tags stored for what a user may read. GetUserLocalTagFilters
 * turns the request into one selection (a library, the favourites, a folder or all readable
 * libraries), loads its tag values as a set and sorts them into the fixed option orders below. The
 * resulting TagFilter is cached as a struct and turned into JSON for each answer. GetGenres and
 * GetTagKV share no state with it: they check the names they get, fetch a table by language and
 * reshape its rows.
 */
#include "internal/handler/tag_filter.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "internal/cache/mdb/mdb.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/clouditem/clouditem.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/pkg/zelkregion/zelkregion.h"
#include "internal/service/file_view/file_view.h"
#include "internal/service/mdb/mdb.h"
#include "internal/service/setting/setting.h"
#include "internal/storage/item_library.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/tag.h"

namespace zelk::handler {
namespace {

// The options in the order the panels show them.
constexpr std::array<std::int64_t, 25> kTagGenreOrder = {2,  7,  1,  3,  4,  8,  13, 5,  6,  19, 100, 9, 18,
                                                         10, 11, 17, 14, 16, 12, 31, 32, 33, 35, 36,  30};
// The order here is the order in the answer. A stored value that is in neither this list nor
// kTagInterlaced is dropped.
constexpr std::array<std::string_view, 5> kTagResolutions = {"8k", "4k", "1080p", "720p", "480p"};
// These are not offered by name; finding one in the set makes the answer offer "Others" instead.
constexpr std::array<std::string_view, 4> kTagInterlaced = {"1080i", "720i", "480i", "360i"};
constexpr std::array<std::string_view, 4> kTagColorRanges = {"DolbyVision", "HDR10", "HLG", "SDR"};
constexpr std::array<std::string_view, 5> kTagAudioTypes = {"DolbySurround", "DolbyAtmos", "DTS-HD", "DTS", "Stereo"};
constexpr std::array<std::string_view, 7> kTagDecades = {"Recent", "2020s", "2010s", "2000s",
                                                         "1990s",  "1980s", "1970s"};

// An empty list becomes null unless emptyAsList is set, in which case it becomes [].
model::Json TagTextList(const std::vector<std::string>& values, bool emptyAsList) {
  if (values.empty() && !emptyAsList) return nullptr;
  return model::Json(values);
}

model::Json TagNumberList(const std::vector<std::int64_t>& values, bool emptyAsList) {
  if (values.empty() && !emptyAsList) return nullptr;
  return model::Json(values);
}

// The values of `order` found in the set, then "Others" when the set holds
// the type's "Others" tag.
template <std::size_t N>
std::vector<std::string> TagValuesIn(const storage::TagSet& set, const std::array<std::string_view, N>& order,
                                     std::string_view type) {
  std::vector<std::string> out;
  for (auto v : order) {
    if (set.contains(std::string(v))) out.emplace_back(v);
  }
  // For the type "Decade" this looks up "Decade-Others", so the "Others" tags of different types
  // stay apart in the one set.
  if (set.contains(std::string(type) + "-Others")) out.emplace_back("Others");
  return out;
}

// Recognition statuses are offered here whatever the request was, unlike in a filter built from
// tags, where offerRecognition decides.
TagFilter EmptyTagFilter() {
  return TagFilter{.RecognitionStatus = {1, 2, 3}, .EmptyLists = true};
}

// Names that reach a cache key, an outgoing URL and a file name.
bool TagModuleNameOk(std::string_view s) {
  // The empty check is needed because all_of is true for an empty range. "zh-CN" passes, while a
  // name with a dot, a slash or a space fails.
  if (s.empty() || s.size() > 32) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
  });
}

bool TagLibraryReadable(const std::vector<std::string>& readable, const std::string& library) {
  return std::find(readable.begin(), readable.end(), library) != readable.end();
}

}  // namespace

// Runs for fresh and cached filters alike, so EmptyLists has to travel with the struct to keep
// null and [] apart.
model::Json TagFilter::ToJson() const {
  model::Json j = model::Json::object();
  j["genres"] = TagNumberList(Genres, EmptyLists);
  j["resolutions"] = TagTextList(Resolutions, EmptyLists);
  j["color_range"] = TagTextList(ColorRange, EmptyLists);
  j["audio_type"] = TagTextList(AudioType, EmptyLists);
  j["locate"] = TagTextList(Locate, EmptyLists);
  j["decades"] = TagTextList(Decades, EmptyLists);
  if (!RecognitionStatus.empty()) j["recognition_status"] = RecognitionStatus;
  return j;
}

model::Result GetUserLocalTagFilters(const TagFilterReq& req) {
  // All five request fields are part of the key. A new field that changes the answer has to be
  // added here, or requests that differ only in it would share one cached filter.
  const std::string key =
      req.UserGuid + "-" + req.AncestorGuid + "-" + req.ParentGuid + "-" + req.IsFavorite + "-" + req.Type;
  if (auto cached = zelkcache::Get<TagFilter>(key)) return model::Success(cached->ToJson());

  const std::vector<std::string> readable = mdb::GetUserAccessItemGuid(req.UserGuid, "");

  std::vector<std::string> allowedRegions;
  // In other regions the list stays empty and is passed to the region count that way.
  if (setting::GetRegion() == "CN") {
    for (const auto& [code, group] : zelkregion::regionGroups()) allowedRegions.push_back(code);
  }

  // The flag is only ever raised: by a request without library, parent and type, by the type "TV"
  // or "Movie", or by a library whose category is not "Others". Type is compared as a whole, so
  // "TV,Movie" does not raise it by itself.
  bool offerRecognition = req.AncestorGuid.empty() && req.ParentGuid.empty() && req.Type.empty();
  if (!offerRecognition) offerRecognition = req.Type == "TV" || req.Type == "Movie";
  if (!req.AncestorGuid.empty()) {
    if (auto library = mdbcache::Single::GetByGuid(req.AncestorGuid); library && library->Category != "Others") {
      offerRecognition = true;
    }
  }

  storage::TagSet set;
  std::vector<storage::CountItem> regions;
  bool countRegions = true;
  std::vector<std::string> libraries = readable;
  std::string favoriteOf;
  std::string types = req.Type;
  if (!req.AncestorGuid.empty()) {
    // A library replaces the whole readable list, and one the user may not read leaves the list
    // empty. The type restriction is dropped too, so req.Type affects just offerRecognition here.
    libraries.clear();
    if (TagLibraryReadable(readable, req.AncestorGuid)) libraries.push_back(req.AncestorGuid);
    types.clear();
  } else if (req.IsFavorite == "1") {
    favoriteOf = req.UserGuid;
  } else if (req.ParentGuid.size() > 2 && req.ParentGuid.starts_with("fv_")) {
    auto folder = file_view::GetMdbGuidAndPathByFileViewGuid(req.ParentGuid);
    if (!folder) return model::NewZelkError(zelkerror::InvalidParams.Code, zelkerror::InvalidParams.Msg);
    // Folder selections fill the set themselves. Leaving this flag true would overwrite that set
    // below with the tags of all readable libraries.
    countRegions = false;
    // Folders of libraries the user may not read show nothing.
    if (TagLibraryReadable(readable, folder->first)) {
      set = storage::GetTagSet(storage::GetTagForOtherMdbItem(folder->first, folder->second, false));
    }
  } else if (auto item = req.ParentGuid.empty() ? std::nullopt : storage::GetItem(req.ParentGuid);
             item && item->Type == itemtype::Directory) {
    // Reached for items of type Directory. The library comes from the ancestor link, since the
    // read check works on library guids and not on items.
    auto link = storage::GetItemAncestorByItemGuid(item->Guid);
    if (!link) return model::NewZelkError(zelkerror::InvalidParams.Code, zelkerror::InvalidParams.Msg);
    countRegions = false;
    if (TagLibraryReadable(readable, link->AncestorGuid)) {
      set = storage::GetTagSet(storage::GetTagForOtherMdbItem(link->AncestorGuid, item->Path, true));
    }
  }
  if (countRegions) {
    set = storage::GetTagSetByAccessGuids(libraries, favoriteOf, types);
    regions = storage::CountTagByAccessGuids(libraries, favoriteOf, types, tagtype::Locate, allowedRegions);
  }

  // A folder in an unreadable library ends here as well, because its set was never filled.
  // Returning before the cache write means the next request looks again.
  if (set.empty()) return model::Success(EmptyTagFilter().ToJson());

  TagFilter filter;
  // The set holds genre ids as text, hence the conversion. With "1" and "2" in the set the answer
  // is [2, 1], following kTagGenreOrder.
  for (std::int64_t id : kTagGenreOrder) {
    if (set.contains(std::to_string(id))) filter.Genres.push_back(id);
  }
  filter.Resolutions = TagValuesIn(set, kTagResolutions, "Resolution");
  const bool interlaced = std::any_of(kTagInterlaced.begin(), kTagInterlaced.end(),
                                      [&](std::string_view v) { return set.contains(std::string(v)); });
  // A set with "1080p" and "1080i" gives ["1080p", "Others"]. The search avoids a second "Others"
  // when the "Resolution-Others" tag has already added one.
  if (interlaced &&
      std::find(filter.Resolutions.begin(), filter.Resolutions.end(), "Others") == filter.Resolutions.end()) {
    filter.Resolutions.emplace_back("Others");
  }
  filter.ColorRange = TagValuesIn(set, kTagColorRanges, "ColorRange");
  filter.AudioType = TagValuesIn(set, kTagAudioTypes, "AudioType");
  // These keep the order of the region count. Folder selections did not count regions, so their
  // list stays empty and is answered as null.
  for (const auto& r : regions) filter.Locate.push_back(r.GroupColumn);
  filter.Decades = TagValuesIn(set, kTagDecades, "Decade");
  if (offerRecognition) filter.RecognitionStatus = {1, 2, 3};
  zelkcache::Set(key, filter);
  return model::Success(filter.ToJson());
}

model::Result GetGenres(const std::string& lan) {
  // The name has to be checked before the request below, which uses it.
  if (!TagModuleNameOk(lan)) return model::NewZelkError(zelkerror::InvalidParams.Code, zelkerror::InvalidParams.Msg);
  const auto genres = clouditem::RequestGenres(lan);
  // No genres gives a success without data, whereas GetTagKV answers an empty array.
  if (genres.empty()) return model::Success();
  model::Json list = model::Json::array();
  for (const auto& g : genres) list.push_back(model::Json{{"id", g.zelk_id}, {"value", g.name}});
  return model::Success(std::move(list));
}

model::Result GetTagKV(const std::string& lan, const std::string& module) {
  if (!TagModuleNameOk(module) || !TagModuleNameOk(lan)) {
    return model::NewZelkError(zelkerror::InvalidParams.Code, zelkerror::InvalidParams.Msg);
  }
  model::Json list = model::Json::array();
  for (const auto& kv : clouditem::GetLanKV(lan, module)) {
    list.push_back(model::Json{{"key", kv.key}, {"value", kv.value}});
  }
  // The extra rows do not depend on the table, so this module's answer has at least the "Others"
  // row even when the language has no entries.
  if (module == "iso3166") {
    // A prefix test: "zh-CN" and "zh-TW" both get CNName, and other languages get ENName.
    const bool zh = lan.starts_with("zh");
    const auto& groups = zelkregion::regionGroups();
    for (const char* code : {"MD", "EA"}) {
      // A code without a region group is skipped rather than answered with an empty name.
      if (auto it = groups.find(code); it != groups.end()) {
        list.push_back(model::Json{{"key", code}, {"value", zh ? it->second.CNName : it->second.ENName}});
      }
    }
    list.push_back(model::Json{{"key", "Others"}, {"value", zh ? "其他" : "Others"}});
  }
  return model::Success(std::move(list));
}

}  // namespace zelk::handler
