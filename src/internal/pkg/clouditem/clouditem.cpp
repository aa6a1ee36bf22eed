/*
 * Sends requests to the metadata service, decodes the answers into records and keeps the language
 * and genre tables available when the service fails. POST calls go through PostDecoded;
 * RequestItemPaused adds the retry and Detail the logging shared by the detail calls. Tables go
 * through CachedTable, which tries the process cache, the service, the last good table and the
 * fallback file in that order. The package functions with a state of their own use the bound
 * ItemService if there is one, and otherwise run the same helpers with a null LastGood or the
 * default pause.
 */
#include "internal/pkg/clouditem/clouditem.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "infra/jsonx/jsonx.h"
#include "infra/zlog/zlog.h"
#include "internal/pkg/httpcli/httpcli.h"
#include "internal/pkg/zelkcache/zelkcache.h"

namespace zelk::clouditem {

namespace {

syncx::Bound<ItemService> boundItemService;

std::string Base() {
  return httpcli::ItemUrl();
}

using Clock = std::chrono::steady_clock;
// Measured on the steady clock, so a change of the system time cannot distort the logged
// durations. Fractions of a millisecond are cut off.
std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// One decoded exchange. `decoded` is false when the answer was not
// decodable (error status or not JSON): the record then stays empty.
template <typename T>
Status PostDecoded(const std::string& route, const nlohmann::ordered_json& body, T& out, bool* decoded = nullptr,
                   nlohmann::json* raw = nullptr) {
  nlohmann::json value;
  // A failed exchange returns before anything is written, so out and raw keep what the caller put
  // in them.
  if (auto s = httpcli::ItemClient().Post(Base() + route, body, value); !s) return s;
  if (decoded) *decoded = !value.is_null();
  if (auto s = jsonx::Decode(value, out); !s) return s;
  // Moved out last because Decode still reads value. When decoding fails raw stays unset, so only
  // a decoded answer can be logged by the caller.
  if (raw) *raw = std::move(value);
  return {};
}

// Makes one attempt; what only labels the log lines. The time is logged before the status is
// checked, so failed requests are timed too. The envelope code is not examined here, unlike in
// RequestItemPaused.
Expected<CloudScrapData> Detail(const char* what, const std::string& route, const ZelkScrapReq& req, bool logAnswer) {
  const auto body = ToJson(req);
  const auto start = Clock::now();
  zlog::Debug("request {} detail {}", what, body.dump());
  CloudScrapResult result;
  nlohmann::json raw;
  auto s = PostDecoded(route, body, result, nullptr, &raw);
  zlog::Debug("request {} detail time : {}", what, Since(start));
  if (!s) {
    zlog::Error("request {} detail {} error: {}", what, body.dump(), s.error().Text());
    return Fail(s.error());
  }
  if (logAnswer) zlog::Debug("request {} detail result: {}", what, raw.dump());
  return std::move(result.data);
}

using LastGood = ItemService::LastGood;

// Returns none when the file cannot be opened, parsed or decoded. A file with an empty list still
// counts as a value, and CachedTable then caches that empty table.
template <typename T>
std::optional<std::vector<T>> ReadFallback(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    zlog::Error("read json file error {}", path);
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto value = jsonx::ParseFirst(text.str());
  std::vector<T> out;
  if (value) {
    auto s = jsonx::Decode(*value, out);
    if (s) return out;
    zlog::Error("read json file error {}", s.error().Text());
    return std::nullopt;
  }
  zlog::Error("read json file error {}", value.error().Text());
  return std::nullopt;
}

// The shared rule of the cached tables: cache hit, service, last good table
// (when `lastGood` is given), fallback file, empty.
template <typename T, typename Fetch>
std::vector<T> CachedTable(const std::string& key, const std::string& fallback, LastGood* lastGood,
                           std::map<std::string, std::vector<T>> LastGood::*last, Fetch fetch) {
  if (auto hit = zelkcache::Get<std::vector<T>>(key)) return std::move(*hit);
  // The fetch runs without the lock, so a slow request does not hold up other threads. Two threads
  // that miss the same key may both ask the service, and the later one overwrites the entry.
  if (auto fresh = fetch()) {
    if (lastGood != nullptr) {
      std::lock_guard lock(lastGood->mu);
      (lastGood->*last)[key] = *fresh;
    }
    zelkcache::Set(key, *fresh, kTableLifetime);
    return std::move(*fresh);
  }
  if (lastGood != nullptr) {
    std::lock_guard lock(lastGood->mu);
    auto& tables = lastGood->*last;
    if (auto it = tables.find(key); it != tables.end()) {
      zlog::Warn("keeping the previous table {} after a failed refresh", key);
      // The old table goes back into the cache for the short lifetime, so the service is asked
      // again soon. If the refresh fails after 1200 h, the old table is served for 2 h more and
      // then the next call tries again.
      zelkcache::Set(key, it->second, kFallbackLifetime);
      // Returns a copy, made while the lock is still held; moving it out would leave the map
      // without its last good table.
      return it->second;
    }
  }
  auto file = ReadFallback<T>(fallback);
  // Nothing is cached here, so the next call asks the service again.
  if (!file) return {};
  zelkcache::Set(key, *file, kFallbackLifetime);
  return std::move(*file);
}

// Keeps the outcome of the latest attempt in last and returns it. If the first attempt fails and
// the second succeeds, the caller sees only the success; if both fail, the second error. If both
// answer 429, the data of the second is returned and not an error.
Expected<CloudScrapData> RequestItemPaused(const FileScrapReq& req, std::chrono::milliseconds retryPause) {
  const auto body = ToJson(req);
  const std::string shown = body.dump();
  zlog::Debug("RequestItem {}", shown);
  // Taken once before the loop, so the time logged for attempt 2 includes attempt 1 and the pause.
  const auto start = Clock::now();
  Expected<CloudScrapData> last = CloudScrapData{};
  for (int attempt = 1; attempt <= 2; ++attempt) {
    CloudScrapResult result;
    auto s = PostDecoded("/search/item", body, result);
    zlog::Debug("RequestItem attempt {} time : {}", attempt, Since(start));
    if (!s) {
      zlog::Error("RequestItem search item {} error: {}", shown, s.error().Text());
      last = Fail(s.error());
      std::this_thread::sleep_for(retryPause);
      continue;
    }
    last = std::move(result.data);
    if (result.code == 429) {
      zlog::Warn("RequestItem Received 429, retrying... ({}/2) {}", attempt, shown);
      std::this_thread::sleep_for(retryPause);
      continue;
    }
    break;
  }
  if (last) zlog::Debug("RequestItem succ {}", req.FileName);
  return last;
}

}  // namespace

Expected<CloudScrapData> SearchByThirdPartyHash(const FileScrapReq& req) {
  CloudScrapResult result;
  if (auto s = PostDecoded("/search/byThirdPartyHash", ToJson(req), result); !s) {
    zlog::Error("search by third party hash {} error: {}", ToJson(req).dump(), s.error().Text());
    return Fail(s.error());
  }
  return std::move(result.data);
}

Expected<CloudScrapData> RequestMovie(const ZelkScrapReq& req) {
  return Detail("movie", "/detail/movie", req, true);
}
Expected<CloudScrapData> RequestTVDetail(const ZelkScrapReq& req) {
  return Detail("tv", "/detail/tv", req, true);
}
Expected<CloudScrapData> RequestSeasonDetail(const ZelkScrapReq& req) {
  return Detail("season", "/detail/tv/season", req, true);
}
// Passes false for logAnswer, as the person request does: the request and its time are logged, the
// answer is not.
Expected<CloudScrapData> RequestEpisodeDetail(const ZelkScrapReq& req) {
  return Detail("episode", "/detail/tv/season/episode", req, false);
}
Expected<CloudScrapData> RequestPersonDetail(const ZelkScrapReq& req) {
  return Detail("person", "/detail/person", req, false);
}

Expected<std::vector<SearchItem>> Search(const std::string& keyword, const std::string& keywordType,
                                         const std::string& language, const std::string& type, bool includeAdult) {
  // The values are matched to the members of SearchReq by position, and four of them are strings,
  // so the compiler would not notice two that were swapped.
  const auto body = ToJson(SearchReq{keyword, keywordType, language, type, includeAdult});
  SearchResult result;
  if (auto s = PostDecoded("/search/multi", body, result); !s) {
    zlog::Error("search {} error: {}", body.dump(), s.error().Text());
    return Fail(s.error());
  }
  zlog::Debug("search {} found {}", body.dump(), result.data.list.size());
  return std::move(result.data.list);
}

Expected<std::vector<KeyValue>> RequestLanKV(const std::string& language, const std::string& kind) {
  nlohmann::json value;
  if (auto s = httpcli::ItemClient().Get(Base() + "/lan/" + kind, util::QueryParams{{"lan", {language}}}, value); !s)
    return Fail(s.error());
  // An answer without JSON becomes an error here, where PostDecoded would leave an empty record.
  // Otherwise CachedTable would take the empty table for a good one, keep it for 1200 h and
  // overwrite the last good table with it.
  if (value.is_null()) return Fail(kind + ": no JSON answer");
  KvResult result;
  if (auto d = jsonx::Decode(value, result); !d) return Fail(d.error());
  return std::move(result.data);
}

namespace {
// The table, or none when the service failed in any way (undecodable
// answers included).
std::optional<std::vector<KeyValue>> FetchLanKV(const std::string& language, const std::string& kind) {
  auto table = RequestLanKV(language, kind);
  if (!table) {
    zlog::Error("request LanKV error {}", table.error().Text());
    return std::nullopt;
  }
  return std::move(*table);
}
}  // namespace

std::string FallbackFile(const std::string& kind, const std::string& language) {
  const ItemService* service = boundItemService.Get();
  // The conditional yields a temporary string, a copy of the root or an empty one, and the
  // reference keeps it alive to the end of the function.
  const std::string& root = service != nullptr ? service->RootDir() : std::string();
  // The question mark is part of the file name. Without a root, kind "genres" and language "en"
  // give "./json/tag/genres?lan=en.json".
  return fmt::format("{}/json/tag/{}?lan={}.json", root.empty() ? "." : root, kind, language);
}

namespace {

// The key holds both kind and language and serves the process cache and the last good map alike.
// Its prefix keeps it apart from the "genres-" keys in the shared cache. The lambda may capture by
// reference because CachedTable calls it before returning.
std::vector<KeyValue> LanKVKeptIn(LastGood* lastGood, const std::string& language, const std::string& kind) {
  return CachedTable<KeyValue>(fmt::format("lankv-{}-{}", kind, language), FallbackFile(kind, language), lastGood,
                               &LastGood::kv, [&] { return FetchLanKV(language, kind); });
}

std::vector<ZelkGenre> GenresKeptIn(LastGood* lastGood, const std::string& language) {
  return CachedTable<ZelkGenre>(
      "genres-" + language, FallbackFile("genres", language), lastGood, &LastGood::genres,
      [&]() -> std::optional<std::vector<ZelkGenre>> {
        ZelkGenreResult result;
        auto s = PostDecoded("/genres", nlohmann::ordered_json{{"language", language}}, result);
        // The exchange, the data and the list must all be there. An answer that decodes to an
        // empty record has no data and so counts as a failure, which sends CachedTable on to the
        // older tables.
        if (s && result.data && result.data->genres) return std::move(*result.data->genres);
        zlog::Error("request genres error or genres is nil{}", s ? "" : ": " + s.error().Text());
        return std::nullopt;
      });
}

}  // namespace

// The options are const from here on, so threads can read them without a lock; only lastGood_
// needs its mutex.
ItemService::ItemService(Options options) : options_(options) {}

Expected<CloudScrapData> ItemService::RequestItem(const FileScrapReq& req) {
  return RequestItemPaused(req, options_.retryPause);
}

std::vector<KeyValue> ItemService::GetLanKV(const std::string& language, const std::string& kind) {
  return LanKVKeptIn(&lastGood_, language, kind);
}

std::vector<ZelkGenre> ItemService::RequestGenres(const std::string& language) {
  return GenresKeptIn(&lastGood_, language);
}

ItemServiceBinding BindItemService(ItemService& service) {
  return {boundItemService, service};
}

Expected<CloudScrapData> RequestItem(const FileScrapReq& req) {
  if (ItemService* service = boundItemService.Get()) return service->RequestItem(req);
  // Uses the pause of default options, so calls without a bound service behave like those of a
  // service built with no settings.
  return RequestItemPaused(req, ItemService::Options{}.retryPause);
}

std::vector<KeyValue> GetLanKV(const std::string& language, const std::string& kind) {
  if (ItemService* service = boundItemService.Get()) return service->GetLanKV(language, kind);
  // With a null LastGood, CachedTable neither stores nor looks up a previous table, so a failed
  // fetch goes straight to the fallback file.
  return LanKVKeptIn(nullptr, language, kind);
}

std::vector<ZelkGenre> RequestGenres(const std::string& language) {
  if (ItemService* service = boundItemService.Get()) return service->RequestGenres(language);
  return GenresKeptIn(nullptr, language);
}

}  // namespace zelk::clouditem
