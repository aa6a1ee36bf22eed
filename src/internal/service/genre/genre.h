// The genre table of a language: genre name to genre, for turning NFO genre
// names into genre tags. Thread-safe.
#pragma once

#include <map>
#include <string>

#include "internal/pkg/clouditem/records.h"

namespace zelk::genre {

class GenresCache {
 public:
  // Kept "genre-map-<language>" for the process cache's default lifetime
  // (`cache_minutes`), an empty table too. A repeated name keeps the later genre.
  std::map<std::string, clouditem::ZelkGenre> GetGenresMap(const std::string& language) const;
};

inline const GenresCache genresCache{};

}  // namespace zelk::genre
