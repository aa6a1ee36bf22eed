// The tags an item derives from its metadata (decade, production countries,
// genres) and the filter that keeps only the tags an item lacks. Pure apart
// from reading the server region, the current year and the item's tags.
#pragma once

#include <string>
#include <vector>

#include "internal/pkg/clouditem/records.h"
#include "internal/storage/tag.h"

namespace zelk::common {

// One "Decade" tag from a year-month-day release date: "1970s" .. "2010s",
// "Recent" from `currentYear` on, "2020s" from 2020 to the year before it,
// "Others" before 1970 and for a date that does not parse (logged).
std::vector<storage::ItemTag> GetDecadeTag(const std::string& guid, const std::string& releaseDate, int currentYear);
// The same against the current year.
std::vector<storage::ItemTag> GetDecadeTag(const std::string& guid, const std::string& releaseDate);

// "Locate" tags of the production countries, distinct, in no fixed order.
// Countries without a code are skipped. In region "CN" each country gives its
// region strings, elsewhere its code.
std::vector<storage::ItemTag> GetLocateTag(const std::string& guid,
                                           const std::vector<clouditem::ProductionCountry>& countries,
                                           const std::string& region);
// The same in the server's region.
std::vector<storage::ItemTag> GetLocateTag(const std::string& guid,
                                           const std::vector<clouditem::ProductionCountry>& countries);

// One "Genre" tag per genre, its id in decimal, in the given order.
std::vector<storage::ItemTag> GetItemTagFromGenres(const std::string& guid,
                                                   const std::vector<clouditem::CommonGenre>& genres);

// The tags of `tags` the item lacks (compared as storage::GetTagSet compares,
// so "Others" of different types stay apart), re-addressed to `guid`, in list
// order; duplicates inside the list are kept.
std::vector<storage::ItemTag> GetMergeTagList(const std::string& guid, const std::vector<storage::ItemTag>& tags);

}  // namespace zelk::common
