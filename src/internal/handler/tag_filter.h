// The filter panels of the apps: which filter values occur in what a user
// can see, the genre names of a language and the localized key/value tables
// of the tag modules (countries among them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/model/model.h"

namespace zelk::handler {

// The filter values that occur in a selection. A list that got no value is
// absent (null); RecognitionStatus is left out when empty.
struct TagFilter {
  std::vector<std::int64_t> Genres{};
  std::vector<std::string> Resolutions{};
  std::vector<std::string> ColorRange{};
  std::vector<std::string> AudioType{};
  std::vector<std::string> Locate{};
  std::vector<std::string> Decades{};
  std::vector<std::int64_t> RecognitionStatus{};
  // The answer for a selection without tags: every list present and empty.
  bool EmptyLists = false;

  model::Json ToJson() const;
};

struct TagFilterReq {
  std::string UserGuid{};
  std::string AncestorGuid{};  // a library
  std::string ParentGuid{};    // an item, or a folder id ("fv_...")
  std::string IsFavorite{};    // "1": only the user's favourites
  std::string Type{};          // item types separated by ","
};

// The filter options of the user's selection. Answers are kept in the
// process cache for `cache_minutes` minutes (the empty answer is not), so a
// repeated request sees the values of its first answer. -1 for a folder id
// that cannot be resolved and for a folder item without a library.
model::Result GetUserLocalTagFilters(const TagFilterReq& req);

// The genres of a language as [{"id", "value"}]; null when there are none.
model::Result GetGenres(const std::string& lan);

// The key/value table of a module in a language ([] when it has none); the
// country table "iso3166" gets the region groups "MD" and "EA" and an
// "Others" row appended. -1 for an empty module and for a module or language
// that is not a short name of letters, digits, "_" and "-": both name a
// cache entry and a file.
model::Result GetTagKV(const std::string& lan, const std::string& module);

}  // namespace zelk::handler
