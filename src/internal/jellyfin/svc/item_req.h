// The query records of the Jellyfin item queries and their binding from the
// URL query. Players spell the keys in either case (PascalCase under
// /Users/:userId, camel case on /Items and the newer routes) and may leave any
// out: a missing key reads as empty or 0, and the query answers its default.
// A number or flag that does not parse is refused. Negative counts are read
// as 0: a negative limit would mean "no limit" to the catalogue. Pure;
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "infra/errors/errors.h"

namespace zelk::svc::req {

// The value of one query key; empty when absent.
using QueryLookup = std::function<std::string(std::string_view)>;

// The lookup every Jellyfin route reads its query through. Keys match without
// regard to case. A list key ("includeItemTypes", "fields", "filters",
// "mediaTypes", "sortBy", "sortOrder", "excludeItemTypes",
// "excludeLocationTypes", "genreIds", "ids") gives all its values, from
// repeated keys and comma-separated ones alike, joined with ","; any other key
// gives its first value. `params` must outlive the lookup.
QueryLookup LookupOf(const std::multimap<std::string, std::string>& params);

// The entries of a list value: split at ",", blanks around them and empty
// entries dropped.
std::vector<std::string> ListOf(std::string_view joined);

struct Items {
  std::string ExcludeLocationTypes{};
  std::string Fields{};
  std::int64_t Limit = 0;
  std::string ParentId{};
  std::string PersonIds{};
  std::string SortBy{};
  std::string SortOrder{};
  std::int64_t StartIndex = 0;
  std::string SearchTerm{};
  std::string NameStartsWith{};
  std::string IncludeItemTypes{};
};

struct Latest {
  std::string Fields{};
  std::int64_t Limit = 0;
  std::int64_t StartIndex = 0;
  std::string ParentId{};
};

struct Resume {
  std::string Fields{};
  std::int64_t Limit = 0;
  std::string MediaTypes{};
  bool Recursive = false;
};

struct Persons {
  std::string SearchTerm{};
};

struct NextUp {
  std::string Fields{};
  std::int64_t Limit = 0;
  std::int64_t StartIndex = 0;
  std::string UserID{};
  std::string ExcludeLocationTypes{};
  std::string SeasonId{};
};

Expected<Items> BindItems(const QueryLookup& q);
// Without "ParentId": the latest of every library the user may see.
Expected<Latest> BindLatest(const QueryLookup& q);
// Without "Limit": every title to resume.
Expected<Resume> BindResume(const QueryLookup& q);
Expected<Persons> BindPersons(const QueryLookup& q);
Expected<NextUp> BindNextUp(const QueryLookup& q);

}  // namespace zelk::svc::req
