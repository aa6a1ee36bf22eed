#include "internal/model/item_info.h"

#include <charconv>
#include <cmath>

namespace zelk::model {
namespace {

// Members marked "omitted" are written only when they carry something.
void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutInt(Json& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}
template <class T>
void PutList(Json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}
Json TextsOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return v;
}

}  // namespace

Json MediaStreamInfo::ToJson() const {
  Json j = Json::object();
  j["resolutions"] = TextsOrNull(Resolutions);
  j["audio_type"] = TextsOrNull(AudioType);
  j["color_range_type"] = TextsOrNull(ColorRangeType);
  return j;
}

Json ItemCredit::ToJson() const {
  Json j = Json::object();
  j["guid"] = Guid;
  j["name"] = Name;
  PutText(j, "job", Job);
  return j;
}

Json ItemInfo::ToJson() const {
  Json j = Json::object();
  j["guid"] = Guid;
  j["lan"] = Lan;
  j["imdb_id"] = ImdbId;
  PutText(j, "zelk_id", ZelkId);
  j["tv_title"] = TvTitle;
  j["parent_guid"] = ParentGuid;
  j["parent_title"] = ParentTitle;
  j["title"] = Title;
  j["type"] = Type;
  PutList(j, "genres", Genres);
  PutText(j, "poster", Poster);
  PutInt(j, "poster_width", PosterWidth);
  PutInt(j, "poster_height", PosterHeight);
  PutInt(j, "runtime", Runtime);
  j["is_favorite"] = IsFavorite;
  j["watched"] = Watched;
  j["watched_ts"] = WatchedTs;
  PutText(j, "vote_average", VoteAverage);
  PutInt(j, "number_of_item", NumberOfItem);
  j["media_stream"] = MediaStream.ToJson();
  PutText(j, "release_date", ReleaseDate);
  PutText(j, "first_air_date", FirstAirDate);
  PutText(j, "last_air_date", LastAirDate);
  j["season_number"] = SeasonNumber;
  j["episode_number"] = EpisodeNumber;
  PutText(j, "air_date", AirDate);
  j["number_of_seasons"] = NumberOfSeasons;
  j["number_of_episodes"] = NumberOfEpisodes;
  j["local_number_of_seasons"] = LocalNumberOfSeasons;
  j["local_number_of_episodes"] = LocalNumberOfEpisodes;
  j["status"] = Status;
  PutText(j, "overview", Overview);
  if (!Credits.empty()) {
    Json credits = Json::array();
    for (const ItemCredit& c : Credits) credits.push_back(c.ToJson());
    j["credits"] = std::move(credits);
  }
  PutText(j, "ancestor_guid", AncestorGuid);
  j["ancestor_name"] = AncestorName;
  j["ancestor_category"] = AncestorCategory;
  j["ts"] = Ts;
  j["duration"] = Duration;
  j["single_child_guid"] = SingleChildGuid;
  PutText(j, "media_guid", MediaGuid);
  PutText(j, "audio_guid", AudioGuid);
  PutText(j, "video_guid", VideoGuid);
  PutText(j, "subtitle_guid", SubtitleGuid);
  j["file_name"] = FileName;
  PutText(j, "path", Path);
  PutInt(j, "blacked", Blacked);
  if (LastPlay) j["last_play"] = true;
  return j;
}

Json ItemDetail::ToJson() const {
  Json j = Json::object();
  j["guid"] = Guid;
  PutText(j, "imdb_id", ImdbId);
  j["zelk_id"] = ZelkId;
  j["tv_title"] = TvTitle;
  j["parent_title"] = ParentTitle;
  PutText(j, "title", Title);
  PutText(j, "logos", Logos);
  PutText(j, "original_title", OriginalTitle);
  PutText(j, "backdrops", Backdrops);
  PutText(j, "posters", Posters);
  PutInt(j, "poster_width", PosterWidth);
  PutInt(j, "poster_height", PosterHeight);
  PutText(j, "vote_average", VoteAverage);
  PutList(j, "genres", Genres);
  PutText(j, "content_ratings", ContentRatings);
  PutText(j, "release_date", ReleaseDate);
  PutInt(j, "runtime", Runtime);
  PutList(j, "production_countries", ProductionCountries);
  PutText(j, "overview", Overview);
  PutList(j, "keywords", Keywords);
  j["is_favorite"] = IsFavorite;
  j["is_watched"] = IsWatched;
  j["watched_ts"] = WatchedTs;
  PutText(j, "still_path", StillPath);
  PutText(j, "air_date", AirDate);
  j["season_number"] = SeasonNumber;
  PutInt(j, "episode_number", EpisodeNumber);
  PutInt(j, "number_of_seasons", NumberOfSeasons);
  j["number_of_episodes"] = NumberOfEpisodes;
  j["local_number_of_episodes"] = LocalNumberOfEpisodes;
  j["local_number_of_seasons"] = LocalNumberOfSeasons;
  j["can_play"] = CanPlay;
  j["type"] = Type;
  j["play_error"] = PlayError;
  j["parent_guid"] = ParentGuid;
  j["ancestor_name"] = AncestorName;
  j["play_item_guid"] = PlayItemGuid;
  j["duration"] = Duration;
  j["logic_type"] = LogicType;
  return j;
}

Json FileViewJump::ToJson() const {
  Json j = Json::object();
  j["fv_guid"] = FvGuid;
  j["base_name"] = BaseName;
  return j;
}

Json FileViewRes::ToJson() const {
  Json j = Json::object();
  j["mdb_name"] = MdbName;
  j["mdb_category"] = MdbCategory;
  j["top_dir"] = TopDir;
  j["dir"] = Dir;
  j["total"] = Total;
  j["list"] = ListJson(List);
  j["jump_list"] = ListJson(JumpList);
  return j;
}

Json PersonDetail::ToJson() const {
  Json j = Json::object();
  j["guid"] = Guid;
  j["name"] = Name;
  PutText(j, "imdbId", ImdbId);
  PutText(j, "original_name", OriginalName);
  j["profile"] = Profile;
  PutText(j, "biography", Biography);
  PutText(j, "job", Job);
  PutText(j, "role", Role);
  j["is_favorite"] = IsFavorite;
  return j;
}

Json MediaFileInfo::ToJson() const {
  Json j = Json::object();
  j["media_guid"] = MediaGuid;
  j["item_guid"] = ItemGuid;
  j["filename"] = Filename;
  j["file_path"] = FilePath;
  j["duration"] = Duration;
  j["create_time"] = CreateTime;
  j["media_stream"] = MediaStream.ToJson();
  return j;
}

Json PageResult(std::int64_t total, Json list) {
  Json j = Json::object();
  j["total"] = total;
  j["list"] = std::move(list);
  return j;
}

std::string ShortestDecimal(double value) {
  // A stored rating is a finite number; anything else is shown as none.
  if (!std::isfinite(value)) return {};
  char buf[512];
  // Fixed notation, as few digits as read back to the same number.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

}  // namespace zelk::model
