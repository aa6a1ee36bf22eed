// The query records of the Jellyfin item queries and their binding from the
// URL query. Key names are case-sensitive and their casing differs per route
// (PascalCase under /Users/:userId, lower camel case on /Items and the
// newer routes); "required" refuses a value that is absent, empty, zero or
// false. A number or flag that does not parse is refused too. Negative
// counts are read as 0: a negative limit would mean "no limit" to the
// catalogue. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "infra/errors/errors.h"

namespace zelk::svc::req {

// The value of one query key; empty when absent.
using QueryLookup = std::function<std::string(std::string_view)>;

// Which spelling of the keys a route reads.
enum class KeyCase { Pascal, Camel };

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

// Pascal: "Fields" required. Camel (GET /Items): nothing required.
Expected<Items> BindItems(const QueryLookup& q, KeyCase keys);
// "Fields" and "ParentId" required in both spellings.
Expected<Latest> BindLatest(const QueryLookup& q, KeyCase keys);
// All four required in both spellings.
Expected<Resume> BindResume(const QueryLookup& q, KeyCase keys);
// The search text of "SearchTerm", else of "searchTerm"; the other keys of
// both spellings must parse.
Expected<Persons> BindPersons(const QueryLookup& q);
// Pascal reads the record's field names ("UserID"); Camel the newer keys
// ("userId", "seasonId", ...).
Expected<NextUp> BindNextUp(const QueryLookup& q, KeyCase keys);

}  // namespace zelk::svc::req
