/*
 * Turns a release date, production countries and genres into tag records, and reduces a tag list
 * to what an item still lacks. The overloads without a year or region fetch the current year or
 * the region setting and pass it on, so the main versions take these as arguments and can be
 * tested with fixed values. The functions return lists and leave storing them to the caller.
 */
#include "internal/common/item_tag.h"

#include <set>

#include "infra/zlog/zlog.h"
#include "internal/model/decade/decade.h"
#include "internal/pkg/zelkregion/zelkregion.h"
#include "internal/service/setting/setting.h"
#include "internal/util/text.h"

namespace zelk::common {

std::vector<storage::ItemTag> GetDecadeTag(const std::string& guid, const std::string& releaseDate, int currentYear) {
  // A bad date is only logged; the item still gets a decade tag, "Others" for a text such as
  // "2001".
  if (!decade::ParseReleaseYear(releaseDate)) {
    zlog::Error("parse release date {} error : {}", releaseDate, "not a year-month-day date");
  }
  return {{guid, decade::FromReleaseDate(releaseDate, currentYear).Name(), tagtype::Decade}};
}

std::vector<storage::ItemTag> GetDecadeTag(const std::string& guid, const std::string& releaseDate) {
  return GetDecadeTag(guid, releaseDate, util::GetCurrentYear());
}

std::vector<storage::ItemTag> GetLocateTag(const std::string& guid,
                                           const std::vector<clouditem::ProductionCountry>& countries,
                                           const std::string& region) {
  // The set drops a group word shared by several countries and makes the tags come out sorted by
  // text.
  std::set<std::string> texts;
  for (const clouditem::ProductionCountry& country : countries) {
    if (country.iso_3166_1.empty()) continue;
    if (region == "CN") {
      for (std::string& text : zelkregion::GetZelkRegionStrings(country.iso_3166_1)) texts.insert(std::move(text));
    } else {
      texts.insert(country.iso_3166_1);
    }
  }
  std::vector<storage::ItemTag> tags;
  for (const std::string& text : texts) tags.push_back({guid, text, tagtype::Locate});
  return tags;
}

std::vector<storage::ItemTag> GetLocateTag(const std::string& guid,
                                           const std::vector<clouditem::ProductionCountry>& countries) {
  return GetLocateTag(guid, countries, setting::GetRegion());
}

std::vector<storage::ItemTag> GetItemTagFromGenres(const std::string& guid,
                                                   const std::vector<clouditem::CommonGenre>& genres) {
  std::vector<storage::ItemTag> tags;
  tags.reserve(genres.size());
  for (const clouditem::CommonGenre& genre : genres) tags.push_back({guid, std::to_string(genre.id), tagtype::Genre});
  return tags;
}

std::vector<storage::ItemTag> GetMergeTagList(const std::string& guid, const std::vector<storage::ItemTag>& tags) {
  const storage::TagSet present = storage::GetTagSetByItemGuid(guid);
  std::vector<storage::ItemTag> missing;
  for (const storage::ItemTag& tag : tags) {
    if (present.contains(storage::TagSetText(tag))) continue;
    // The tag takes the guid of the item that lacks it, not the one it came with, so the result
    // can be stored for that item as it stands.
    missing.push_back({guid, tag.Tag, tag.Type});
  }
  return missing;
}

}  // namespace zelk::common
