// Client of the maker's subtitle service: search and match by file hash,
// ids, season and episode, title, language and year; subtitle details and
// file downloads. Signed GETs through the subtitle REST clients, under the
// base URL of the configuration (`subtitle_url`). Stateless and thread-safe;
// nothing retries.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/jsonx/jsonx.h"
#include "internal/util/localhttp.h"

namespace zelk::cloudsubtitle {

// Subtitle files are small; a larger answer is refused.
inline constexpr std::size_t kMaxSubtitleBytes = std::size_t{20} << 20;

struct SubtitleFile {
  std::int64_t FileId = 0;
  std::int64_t CdNumber = 0;
  std::string FileName;
  std::string SubFormat;
};

struct SubtitleItem {
  std::string ZelkId;
  std::int64_t TmdbId = 0;
  std::string ImdbId;
  std::int64_t SeasonNumber = 0;
  std::int64_t EpisodeNumber = 0;
  std::string SourceId;
  std::string Source;
  std::string Language;
  double Ratings = 0;
  std::int64_t DownloadCount = 0;
  bool FromTrusted = false;
  std::string Release;
  std::string Uploader;
  bool Hd = false;
  double Fps = 0;
  std::int64_t Year = 0;
  std::string Title;
  std::string Category;
  std::int64_t EpisodeTmdbId = 0;
  std::string EpisodeImdbId;
  std::vector<SubtitleFile> SubtitleFiles;
};

struct SubtitleSearchReq {
  std::string FileHash{};
  std::int64_t TmdbId = 0;
  std::string ImdbId{};
  std::int64_t SeasonNumber = 0;
  std::int64_t EpisodeNumber = 0;
  std::string Query{};
  std::string Language{};
  std::string Year{};
};

struct SubtitleSearchResult {
  std::string Msg;
  std::int64_t Code = 0;
  std::vector<SubtitleItem> Data;
};

struct SubtitleDetailResult {
  std::string Msg;
  std::int64_t Code = 0;
  SubtitleItem Data;
};

void ReadJson(jsonx::Reader& r, SubtitleFile& f);
void ReadJson(jsonx::Reader& r, SubtitleItem& item);
void ReadJson(jsonx::Reader& r, SubtitleSearchResult& res);
void ReadJson(jsonx::Reader& r, SubtitleDetailResult& res);
// The service's member names, in the service's order.
nlohmann::ordered_json ToJson(const SubtitleFile& f);
nlohmann::ordered_json ToJson(const SubtitleItem& item);

// The set parameters only (texts not empty, numbers above 0), names sorted.
util::QueryParams GetParamsFromReq(const SubtitleSearchReq& req);

// Empty on a failed exchange or an answer that is not a success.
std::vector<SubtitleItem> SearchSubtitle(const SubtitleSearchReq& req);
std::vector<SubtitleItem> MatchSubtitle(const SubtitleSearchReq& req);
std::vector<SubtitleItem> GetSubtitle(const SubtitleSearchReq& req, const std::string& url);

// The file's bytes; a status other than 200 is the error "error code : <status>".
Expected<std::string> DownloadSubtitle(const std::string& id, const std::string& format);

// The answer's item whatever its code (an empty item when it carried none);
// none on a failed exchange.
std::optional<SubtitleItem> GetSubtitleByZelkId(const std::string& id);

}  // namespace zelk::cloudsubtitle
