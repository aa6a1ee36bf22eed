#include "internal/model/item_info.h"

#include <charconv>
#include <cmath>

namespace zelk::model {
namespace {

Json TextsOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return v;
}

// Members of a list record, appended in the order written without the
// ordered object's search for an existing key: every key is written once,
// and a page of entries writes some fifty thousand members.
class ListMembers {
 public:
  explicit ListMembers(std::size_t expected) : json_(Json::object()), members_(json_.get_ref<Json::object_t&>()) {
    members_.reserve(expected);
  }
  template <class V>
  void Put(const char* key, V&& value) {
    members_.Json::object_t::Container::emplace_back(key, std::forward<V>(value));
  }
  // Members marked "omitted" are written only when they carry something.
  void PutText(const char* key, const std::string& v) {
    if (!v.empty()) Put(key, v);
  }
  void PutInt(const char* key, std::int64_t v) {
    if (v != 0) Put(key, v);
  }
  template <class T>
  void PutList(const char* key, const std::vector<T>& v) {
    if (!v.empty()) Put(key, v);
  }
  Json Done() { return std::move(json_); }

 private:
  Json json_;
  Json::object_t& members_;
};

}  // namespace

Json MediaStreamInfo::ToJson() const {
  ListMembers m(3);
  m.Put("resolutions", TextsOrNull(Resolutions));
  m.Put("audio_type", TextsOrNull(AudioType));
  m.Put("color_range_type", TextsOrNull(ColorRangeType));
  return m.Done();
}

Json ItemCredit::ToJson() const {
  ListMembers m(3);
  m.Put("guid", Guid);
  m.Put("name", Name);
  m.PutText("job", Job);
  return m.Done();
}

Json ItemInfo::ToJson() const {
  ListMembers m(48);
  m.Put("guid", Guid);
  m.Put("lan", Lan);
  m.Put("imdb_id", ImdbId);
  m.PutText("zelk_id", ZelkId);
  m.Put("tv_title", TvTitle);
  m.Put("parent_guid", ParentGuid);
  m.Put("parent_title", ParentTitle);
  m.Put("title", Title);
  m.Put("type", Type);
  m.PutList("genres", Genres);
  m.PutText("poster", Poster);
  m.PutInt("poster_width", PosterWidth);
  m.PutInt("poster_height", PosterHeight);
  m.PutInt("runtime", Runtime);
  m.Put("is_favorite", IsFavorite);
  m.Put("watched", Watched);
  m.Put("watched_ts", WatchedTs);
  m.PutText("vote_average", VoteAverage);
  m.PutInt("number_of_item", NumberOfItem);
  m.Put("media_stream", MediaStream.ToJson());
  m.PutText("release_date", ReleaseDate);
  m.PutText("first_air_date", FirstAirDate);
  m.PutText("last_air_date", LastAirDate);
  m.Put("season_number", SeasonNumber);
  m.Put("episode_number", EpisodeNumber);
  m.PutText("air_date", AirDate);
  m.Put("number_of_seasons", NumberOfSeasons);
  m.Put("number_of_episodes", NumberOfEpisodes);
  m.Put("local_number_of_seasons", LocalNumberOfSeasons);
  m.Put("local_number_of_episodes", LocalNumberOfEpisodes);
  m.Put("status", Status);
  m.PutText("overview", Overview);
  if (!Credits.empty()) {
    Json credits = Json::array();
    for (const ItemCredit& c : Credits) credits.push_back(c.ToJson());
    m.Put("credits", std::move(credits));
  }
  m.PutText("ancestor_guid", AncestorGuid);
  m.Put("ancestor_name", AncestorName);
  m.Put("ancestor_category", AncestorCategory);
  m.Put("ts", Ts);
  m.Put("duration", Duration);
  m.Put("single_child_guid", SingleChildGuid);
  m.PutText("media_guid", MediaGuid);
  m.PutText("audio_guid", AudioGuid);
  m.PutText("video_guid", VideoGuid);
  m.PutText("subtitle_guid", SubtitleGuid);
  m.Put("file_name", FileName);
  m.PutText("path", Path);
  m.PutInt("blacked", Blacked);
  if (LastPlay) m.Put("last_play", true);
  return m.Done();
}

Json ItemDetail::ToJson() const {
  ListMembers m(39);
  m.Put("guid", Guid);
  m.PutText("imdb_id", ImdbId);
  m.Put("zelk_id", ZelkId);
  m.Put("tv_title", TvTitle);
  m.Put("parent_title", ParentTitle);
  m.PutText("title", Title);
  m.PutText("logos", Logos);
  m.PutText("original_title", OriginalTitle);
  m.PutText("backdrops", Backdrops);
  m.PutText("posters", Posters);
  m.PutInt("poster_width", PosterWidth);
  m.PutInt("poster_height", PosterHeight);
  m.PutText("vote_average", VoteAverage);
  m.PutList("genres", Genres);
  m.PutText("content_ratings", ContentRatings);
  m.PutText("release_date", ReleaseDate);
  m.PutInt("runtime", Runtime);
  m.PutList("production_countries", ProductionCountries);
  m.PutText("overview", Overview);
  m.PutList("keywords", Keywords);
  m.Put("is_favorite", IsFavorite);
  m.Put("is_watched", IsWatched);
  m.Put("watched_ts", WatchedTs);
  m.PutText("still_path", StillPath);
  m.PutText("air_date", AirDate);
  m.Put("season_number", SeasonNumber);
  m.PutInt("episode_number", EpisodeNumber);
  m.PutInt("number_of_seasons", NumberOfSeasons);
  m.Put("number_of_episodes", NumberOfEpisodes);
  m.Put("local_number_of_episodes", LocalNumberOfEpisodes);
  m.Put("local_number_of_seasons", LocalNumberOfSeasons);
  m.Put("can_play", CanPlay);
  m.Put("type", Type);
  m.Put("play_error", PlayError);
  m.Put("parent_guid", ParentGuid);
  m.Put("ancestor_name", AncestorName);
  m.Put("play_item_guid", PlayItemGuid);
  m.Put("duration", Duration);
  m.Put("logic_type", LogicType);
  return m.Done();
}

Json FileViewJump::ToJson() const {
  ListMembers m(2);
  m.Put("fv_guid", FvGuid);
  m.Put("base_name", BaseName);
  return m.Done();
}

Json FileViewRes::ToJson() const {
  ListMembers m(7);
  m.Put("mdb_name", MdbName);
  m.Put("mdb_category", MdbCategory);
  m.Put("top_dir", TopDir);
  m.Put("dir", Dir);
  m.Put("total", Total);
  m.Put("list", ListJson(List));
  m.Put("jump_list", ListJson(JumpList));
  return m.Done();
}

Json PersonDetail::ToJson() const {
  ListMembers m(9);
  m.Put("guid", Guid);
  m.Put("name", Name);
  m.PutText("imdbId", ImdbId);
  m.PutText("original_name", OriginalName);
  m.Put("profile", Profile);
  m.PutText("biography", Biography);
  m.PutText("job", Job);
  m.PutText("role", Role);
  m.Put("is_favorite", IsFavorite);
  return m.Done();
}

Json MediaFileInfo::ToJson() const {
  ListMembers m(7);
  m.Put("media_guid", MediaGuid);
  m.Put("item_guid", ItemGuid);
  m.Put("filename", Filename);
  m.Put("file_path", FilePath);
  m.Put("duration", Duration);
  m.Put("create_time", CreateTime);
  m.Put("media_stream", MediaStream.ToJson());
  return m.Done();
}

Json PageResult(std::int64_t total, Json list) {
  ListMembers m(2);
  m.Put("total", total);
  m.Put("list", std::move(list));
  return m.Done();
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
