/*
 * Client for the subtitle service: it searches, matches, fetches details and downloads.
 * SearchSubtitle and MatchSubtitle differ only in their path and share GetSubtitle, which builds
 * the query, logs the call and decodes the answer through the ReadJson overloads. Failures surface
 * differently: an empty list from a search, nullopt from a detail request and an error from a
 * download. The ToJson overloads write the records back out under the same member names.
 */
#include "internal/pkg/cloudsubtitle/cloudsubtitle.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cctype>
#include <chrono>

#include "infra/zlog/zlog.h"
#include "internal/pkg/httpcli/httpcli.h"
#include "internal/util/text.h"

namespace zelk::cloudsubtitle {

namespace {

// Asked for on each request, so no copy of the address is held here.
std::string Base() {
  return httpcli::SubtitleUrl();
}

// Ids come from answers and from API requests: escaped so that they stay
// one path segment.
std::string EscapeSegment(const std::string& id) {
  std::string out;
  // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. The unsigned type
  // matters: std::isalnum is undefined for negative values other than EOF.
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // "a/b" becomes "a%2Fb". The padding to two digits keeps low bytes valid, as in "%0A" for a
      // newline.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Used for logging only. It shows empty and zero members as well, which GetParamsFromReq leaves
// out of the request.
nlohmann::ordered_json ReqJson(const SubtitleSearchReq& r) {
  return {{"file_hash", r.FileHash},
          {"tmdb_id", r.TmdbId},
          {"imdb_id", r.ImdbId},
          {"season_number", r.SeasonNumber},
          {"episode_number", r.EpisodeNumber},
          {"query", r.Query},
          {"language", r.Language},
          {"year", r.Year}};
}

}  // namespace

void ReadJson(jsonx::Reader& r, SubtitleFile& f) {
  r.Field("file_id", f.FileId).Field("cd_number", f.CdNumber).Field("file_name", f.FileName);
  r.Field("sub_format", f.SubFormat);
}

void ReadJson(jsonx::Reader& r, SubtitleItem& i) {
  r.Field("zelk_id", i.ZelkId).Field("tmdb_id", i.TmdbId).Field("imdb_id", i.ImdbId);
  r.Field("season_number", i.SeasonNumber).Field("episode_number", i.EpisodeNumber);
  r.Field("source_id", i.SourceId).Field("source", i.Source).Field("language", i.Language);
  r.Field("ratings", i.Ratings).Field("download_count", i.DownloadCount).Field("from_trusted", i.FromTrusted);
  r.Field("release", i.Release).Field("uploader", i.Uploader).Field("hd", i.Hd).Field("fps", i.Fps);
  r.Field("year", i.Year).Field("title", i.Title).Field("category", i.Category);
  r.Field("episode_tmdb_id", i.EpisodeTmdbId).Field("episode_imdb_id", i.EpisodeImdbId);
  r.Field("subtitle_files", i.SubtitleFiles);
}

void ReadJson(jsonx::Reader& r, SubtitleSearchResult& res) {
  r.Field("msg", res.Msg).Field("code", res.Code).Field("data", res.Data);
}

void ReadJson(jsonx::Reader& r, SubtitleDetailResult& res) {
  r.Field("msg", res.Msg).Field("code", res.Code).Field("data", res.Data);
}

// The ordered type keeps members in the order written here, where plain nlohmann::json would sort
// them by name.
nlohmann::ordered_json ToJson(const SubtitleFile& f) {
  return {{"file_id", f.FileId}, {"cd_number", f.CdNumber}, {"file_name", f.FileName}, {"sub_format", f.SubFormat}};
}

nlohmann::ordered_json ToJson(const SubtitleItem& i) {
  // Written out only when there are files; an item without any gets null and not an empty array.
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : i.SubtitleFiles) files.push_back(ToJson(f));
  return {{"zelk_id", i.ZelkId},
          {"tmdb_id", i.TmdbId},
          {"imdb_id", i.ImdbId},
          {"season_number", i.SeasonNumber},
          {"episode_number", i.EpisodeNumber},
          {"source_id", i.SourceId},
          {"source", i.Source},
          {"language", i.Language},
          {"ratings", i.Ratings},
          {"download_count", i.DownloadCount},
          {"from_trusted", i.FromTrusted},
          {"release", i.Release},
          {"uploader", i.Uploader},
          {"hd", i.Hd},
          {"fps", i.Fps},
          {"year", i.Year},
          {"title", i.Title},
          {"category", i.Category},
          {"episode_tmdb_id", i.EpisodeTmdbId},
          {"episode_imdb_id", i.EpisodeImdbId},
          {"subtitle_files", i.SubtitleFiles.empty() ? nlohmann::ordered_json(nullptr) : files}};
}

// Sends only the criteria that are set: empty texts and numbers of 0 or less are left out. A
// request with just Query "abc" and Year "2020" yields the two parameters query and year.
util::QueryParams GetParamsFromReq(const SubtitleSearchReq& r) {
  util::QueryParams p;  // std::map: names sorted
  auto text = [&](const char* name, const std::string& v) {
    if (!v.empty()) p[name] = {v};
  };
  auto number = [&](const char* name, std::int64_t v) {
    if (v > 0) p[name] = {std::to_string(v)};
  };
  text("file_hash", r.FileHash);
  number("tmdb_id", r.TmdbId);
  text("imdb_id", r.ImdbId);
  number("season_number", r.SeasonNumber);
  number("episode_number", r.EpisodeNumber);
  text("query", r.Query);
  text("language", r.Language);
  text("year", r.Year);
  return p;
}

// Callers cannot tell a failed request from one without matches, since both give an empty list;
// the difference is in the log.
std::vector<SubtitleItem> GetSubtitle(const SubtitleSearchReq& req, const std::string& url) {
  // A steady clock, so that adjusting the system time cannot distort the measured duration.
  const auto start = std::chrono::steady_clock::now();
  const std::string shown = ReqJson(req).dump();
  zlog::Info("subtitle search item {}", shown);
  SubtitleSearchResult result;
  auto s = httpcli::SubtitleClient().Get(url, GetParamsFromReq(req), result);
  // Logged before the result is checked, so that failed requests are timed too.
  zlog::Info("request subtitle time : {}",
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  if (!s) {
    zlog::Error("search item {} error: {}", shown, s.error().Text());
    return {};
  }
  zlog::Info("search item result code={} msg={} items={}", result.Code, result.Msg, result.Data.size());
  // A member of a local is not moved implicitly on return, so without std::move the whole list
  // would be copied.
  return std::move(result.Data);
}

std::vector<SubtitleItem> SearchSubtitle(const SubtitleSearchReq& req) {
  return GetSubtitle(req, Base() + "/search");
}
std::vector<SubtitleItem> MatchSubtitle(const SubtitleSearchReq& req) {
  return GetSubtitle(req, Base() + "/match");
}

// Uses the raw client because the body is the subtitle itself, handed back as received and not
// decoded as JSON.
Expected<std::string> DownloadSubtitle(const std::string& id, const std::string& format) {
  auto resp = httpcli::SubtitleRawClient().Raw("GET", Base() + "/download/" + EscapeSegment(id),
                                               util::QueryParams{{"sub_format", {format}}});
  // No response at all; the underlying error is passed on to the caller. A response with a bad
  // status is handled separately below.
  if (!resp) {
    zlog::Error("download error {}", resp.error().Text());
    return Fail(resp.error());
  }
  // Any status but 200 is a failure, other 2xx codes included, so an error page is not returned as
  // a subtitle.
  if (resp->status != 200) return Fail(fmt::format("error code : {}", resp->status));
  // A body of exactly kMaxSubtitleBytes is still accepted.
  if (resp->body.size() > kMaxSubtitleBytes)
    return Fail(fmt::format("subtitle larger than {} bytes", kMaxSubtitleBytes));
  return std::move(resp->body);
}

// Gives nullopt when the request fails, after logging the id and the error.
std::optional<SubtitleItem> GetSubtitleByZelkId(const std::string& id) {
  SubtitleDetailResult result;
  auto s = httpcli::SubtitleClient().Get(Base() + "/detail/" + EscapeSegment(id), std::nullopt, result);
  if (!s) {
    zlog::Error("get subtitle {} detail error: {}", id, s.error().Text());
    return std::nullopt;
  }
  zlog::Info("get subtitle by zelk id {}", id);
  // Has to come before the return, which moves the item out of result.
  util::LogJson(ToJson(result.Data));
  return std::move(result.Data);
}

}  // namespace zelk::cloudsubtitle
