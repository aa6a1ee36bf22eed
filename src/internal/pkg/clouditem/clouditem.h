// Client of the maker's metadata service: identification of a media file,
// detail records of movies, shows, seasons, episodes and people, search by
// name, the language key/value tables and the genre list, all below the
// configured `item_url` through the signed item clients of httpcli.
//
// Errors are failed exchanges and malformed JSON; an answer with an error
// status or without a JSON content type is no error and leaves the data
// empty. Only RequestItem retries (a failed exchange or an envelope code 429,
// two attempts one pause apart). Stateless apart from the process cache and
// the last good tables, which the process keeps in an ItemService it binds
// for the package functions; every function is thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"
#include "internal/pkg/clouditem/records.h"

namespace zelk::clouditem {

inline constexpr std::chrono::hours kTableLifetime{1200};
inline constexpr std::chrono::hours kFallbackLifetime{2};

// The state of the metadata service's client: the pause between attempts and
// the last good tables, kept for the life of the service so that a failed
// refresh never replaces a good table with nothing. Thread-safe.
struct ItemServiceOptions {
  // The pause between attempts of RequestItem.
  std::chrono::milliseconds retryPause{std::chrono::seconds(1)};
  // The root directory, below which the fallback tables lie; empty: the
  // working directory.
  std::string rootDir;
};
class ItemService {
 public:
  using Options = ItemServiceOptions;
  explicit ItemService(Options options = {});
  ItemService(const ItemService&) = delete;
  ItemService& operator=(const ItemService&) = delete;

  // As the package functions of the same names.
  Expected<CloudScrapData> RequestItem(const FileScrapReq& req);
  std::vector<KeyValue> GetLanKV(const std::string& language, const std::string& kind);
  std::vector<ZelkGenre> RequestGenres(const std::string& language);
  const std::string& RootDir() const { return options_.rootDir; }

  struct LastGood {
    std::mutex mu;
    // Guarded by mu:
    std::map<std::string, std::vector<KeyValue>> kv;
    std::map<std::string, std::vector<ZelkGenre>> genres;
  };

 private:
  const Options options_;
  LastGood lastGood_;
};

// The service the package functions use, for as long as the binding lives.
using ItemServiceBinding = syncx::Bound<ItemService>::Binding;
ItemServiceBinding BindItemService(ItemService& service);

// The service and its binding, as the process keeps them.
using BoundItemService = syncx::BoundObject<ItemService, BindItemService>;

// POST "/search/item", at most two attempts (without a bound service, 1 s
// apart).
Expected<CloudScrapData> RequestItem(const FileScrapReq& req);
// POST "/search/byThirdPartyHash", one attempt.
Expected<CloudScrapData> SearchByThirdPartyHash(const FileScrapReq& req);

Expected<CloudScrapData> RequestMovie(const ZelkScrapReq& req);          // "/detail/movie"
Expected<CloudScrapData> RequestTVDetail(const ZelkScrapReq& req);       // "/detail/tv"
Expected<CloudScrapData> RequestSeasonDetail(const ZelkScrapReq& req);   // "/detail/tv/season"
Expected<CloudScrapData> RequestEpisodeDetail(const ZelkScrapReq& req);  // "/detail/tv/season/episode"
Expected<CloudScrapData> RequestPersonDetail(const ZelkScrapReq& req);   // "/detail/person"

// POST "/search/multi".
Expected<std::vector<SearchItem>> Search(const std::string& keyword, const std::string& keywordType,
                                         const std::string& language, const std::string& type, bool includeAdult);

// GET "<item_url>/lan/<kind>?lan=<language>": the table; an error when the
// exchange failed or the answer is no table (no JSON, or not decodable).
Expected<std::vector<KeyValue>> RequestLanKV(const std::string& language, const std::string& kind);

// The key/value table of a kind and language, never an error. Kept 1200 h
// after a good answer. When the service fails (a failed exchange, an error
// status, an answer that is not JSON) the last good table of that kind and
// language is kept; without one the fallback file
// "<root>/json/tag/<kind>?lan=<language>.json" is read and kept 2 h; without
// that the answer is empty and nothing is kept. The last good tables are the
// bound service's; without one no table is kept past its cache entry.
std::vector<KeyValue> GetLanKV(const std::string& language, const std::string& kind);

// The genre list of a language ("genres-<language>"), by the same rules,
// where a good answer is one whose data carries a `genres` list (an empty
// list too).
std::vector<ZelkGenre> RequestGenres(const std::string& language);

// The fallback file of a kind and language under the bound service's root
// (the working directory without one).
std::string FallbackFile(const std::string& kind, const std::string& language);

}  // namespace zelk::clouditem
