/*
 * Serves a language's genre table from the process cache, requesting and storing it on a miss. No
 * lock spans the two steps, so callers missing together may each send a request.
 */
#include "internal/service/genre/genre.h"

#include "internal/pkg/clouditem/clouditem.h"
#include "internal/pkg/zelkcache/zelkcache.h"

namespace zelk::genre {

std::map<std::string, clouditem::ZelkGenre> GenresCache::GetGenresMap(const std::string& language) const {
  using Map = std::map<std::string, clouditem::ZelkGenre>;
  const std::string key = "genre-map-" + language;
  if (auto hit = zelkcache::Get<Map>(key)) return std::move(*hit);
  Map table;
  for (auto& g : clouditem::RequestGenres(language)) table[g.name] = g;
  zelkcache::Set(key, table);
  return table;
}

}  // namespace zelk::genre
