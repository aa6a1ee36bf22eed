/*
 * Turns catalogue records into JSON, either as an ordered document or as text sent straight to a
 * writer. The records of list pages state their members once, in RecordMembers, which drives one
 * of two sinks: ListMembers gathers them for ToJson, TextMembers passes them to a JsonText for
 * WriteJson and ToText. Nested records run through the same functions, so both forms agree as long
 * as the two sinks treat empty values alike. ItemDetail, PersonDetail and MediaFileInfo have the
 * document form only and fill a ListMembers themselves.
 */
#include "internal/model/item_info.h"

#include <charconv>
#include <cmath>

#include "internal/util/json_text.h"

namespace zelk::model {
namespace {

// A vector converts to a JSON array, and an empty one to [], so null has to be chosen before the
// conversion.
Json TextsOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return v;
}

// The members of the records that list pages write, stated once for both
// forms: a document (ToJson) and text written straight (WriteJson), which a
// page of entries needs because building and printing the document cost more
// than reading the page. Each form is a sink below with the same calls.
template <class M>
void RecordMembers(const MediaStreamInfo& s, M& m);
template <class M>
void RecordMembers(const ItemCredit& c, M& m);
template <class M>
void RecordMembers(const ItemInfo& e, M& m);
template <class M>
void RecordMembers(const FileViewJump& j, M& m);
template <class M>
void RecordMembers(const FileViewRes& r, M& m);

// Members of a list record, appended in the order written without the
// ordered object's search for an existing key: every key is written once,
// and a page of entries writes some fifty thousand members.
class ListMembers {
 public:
  // json_ must be declared before members_: members are initialised in declaration order, and the
  // reference points into the object json_ holds. `expected` only reserves room. A wrong count
  // costs a reallocation or some memory but does not change the output.
  explicit ListMembers(std::size_t expected) : json_(Json::object()), members_(json_.get_ref<Json::object_t&>()) {
    members_.reserve(expected);
  }
  template <class V>
  void Put(const char* key, V&& value) {
    // The qualified call appends to the vector underneath the ordered map. Nothing notices a
    // repeated key, so putting "guid" twice would print it twice.
    members_.Json::object_t::Container::emplace_back(key, std::forward<V>(value));
  }
  // Members marked "omitted" are written only when they carry something.
  void PutText(const char* key, const std::string& v) {
    if (!v.empty()) Put(key, v);
  }
  // Only zero is left out. A negative number is written: a poster width of -5 appears as -5.
  void PutInt(const char* key, std::int64_t v) {
    if (v != 0) Put(key, v);
  }
  template <class T>
  void PutList(const char* key, const std::vector<T>& v) {
    if (!v.empty()) Put(key, v);
  }
  void PutTextsOrNull(const char* key, const std::vector<std::string>& v) { Put(key, TextsOrNull(v)); }
  template <class R>
  void PutRecord(const char* key, const R& r) {
    Put(key, r.ToJson());
  }
  // A list of records: null when empty, or left out when `omitEmpty`.
  template <class R>
  void PutRecords(const char* key, const std::vector<R>& rows, bool omitEmpty) {
    // With no rows, "credits" (omitEmpty true) leaves no trace, while "list" (omitEmpty false) is
    // written as null and not as [].
    if (rows.empty()) {
      if (!omitEmpty) Put(key, nullptr);
      return;
    }
    Json out = Json::array();
    for (const R& r : rows) out.push_back(r.ToJson());
    Put(key, std::move(out));
  }
  // Call this once, after the last Put: the object moves out with the result, and members_ would
  // then refer to storage this sink no longer owns.
  Json Done() { return std::move(json_); }

 private:
  Json json_;
  Json::object_t& members_;
};

// The same members written straight to text.
class TextMembers {
 public:
  // Keeps a reference, so the writer must outlive the sink. Nothing is collected here: each call
  // goes to the writer at once, and the order of calls is the order of the text.
  explicit TextMembers(util::JsonText& w) : w_(w) {}
  void Put(util::JsonKey key, const std::string& v) { w_.Member(key, v); }
  void Put(util::JsonKey key, std::int64_t v) { w_.Member(key, v); }
  // An int8_t converts equally well to std::int64_t and to bool, so without this overload the call
  // would be ambiguous. The cast makes a flag of 1 come out as the number 1.
  void Put(util::JsonKey key, std::int8_t v) { w_.Member(key, static_cast<std::int64_t>(v)); }
  void Put(util::JsonKey key, bool v) { w_.Member(key, v); }
  void PutText(util::JsonKey key, const std::string& v) {
    if (!v.empty()) Put(key, v);
  }
  void PutInt(util::JsonKey key, std::int64_t v) {
    if (v != 0) Put(key, v);
  }
  // Takes numbers only, since "genres" is the one PutList member among the records that have a
  // text form. A list of strings in a shared record would need its own overload here.
  void PutList(util::JsonKey key, const std::vector<std::int64_t>& v) {
    if (v.empty()) return;
    w_.Key(key);
    w_.BeginArray();
    for (std::int64_t n : v) w_.Int(n);
    w_.EndArray();
  }
  // The key is written first because it stays in either case; exactly one value must follow it,
  // null or the array.
  void PutTextsOrNull(util::JsonKey key, const std::vector<std::string>& v) {
    w_.Key(key);
    if (v.empty()) return w_.Null();
    w_.BeginArray();
    for (const std::string& t : v) w_.String(t);
    w_.EndArray();
  }
  template <class R>
  void PutRecord(util::JsonKey key, const R& r) {
    w_.Key(key);
    Record(r);
  }
  template <class R>
  void PutRecords(util::JsonKey key, const std::vector<R>& rows, bool omitEmpty) {
    // The omission has to be decided before the key goes out, as a key already written cannot be
    // taken back and would be left without a value.
    if (rows.empty() && omitEmpty) return;
    w_.Key(key);
    if (rows.empty()) return w_.Null();
    w_.BeginArray();
    for (const R& r : rows) Record(r);
    w_.EndArray();
  }
  // Writes one object and recurses through RecordMembers: a FileViewRes opens its object, "list"
  // opens an array, each ItemInfo in it comes back here, and so does its "media_stream". Array
  // elements enter without a key; PutRecord writes the key beforehand.
  template <class R>
  void Record(const R& r) {
    w_.BeginObject();
    RecordMembers(r, *this);
    w_.EndObject();
  }

 private:
  util::JsonText& w_;
};

template <class M>
void RecordMembers(const MediaStreamInfo& s, M& m) {
  m.PutTextsOrNull("resolutions", s.Resolutions);
  m.PutTextsOrNull("audio_type", s.AudioType);
  m.PutTextsOrNull("color_range_type", s.ColorRangeType);
}

template <class M>
void RecordMembers(const ItemCredit& c, M& m) {
  m.Put("guid", c.Guid);
  m.Put("name", c.Name);
  m.PutText("job", c.Job);
}

template <class M>
void RecordMembers(const ItemInfo& e, M& m) {
  m.Put("guid", e.Guid);
  m.Put("lan", e.Lan);
  m.Put("imdb_id", e.ImdbId);
  m.PutText("zelk_id", e.ZelkId);
  m.Put("tv_title", e.TvTitle);
  m.Put("parent_guid", e.ParentGuid);
  m.Put("parent_title", e.ParentTitle);
  m.Put("title", e.Title);
  m.Put("type", e.Type);
  m.PutList("genres", e.Genres);
  m.PutText("poster", e.Poster);
  m.PutInt("poster_width", e.PosterWidth);
  m.PutInt("poster_height", e.PosterHeight);
  m.PutInt("runtime", e.Runtime);
  m.Put("is_favorite", e.IsFavorite);
  m.Put("watched", e.Watched);
  m.Put("watched_ts", e.WatchedTs);
  m.PutText("vote_average", e.VoteAverage);
  m.PutInt("number_of_item", e.NumberOfItem);
  m.PutRecord("media_stream", e.MediaStream);
  m.PutText("release_date", e.ReleaseDate);
  m.PutText("first_air_date", e.FirstAirDate);
  m.PutText("last_air_date", e.LastAirDate);
  m.Put("season_number", e.SeasonNumber);
  m.Put("episode_number", e.EpisodeNumber);
  m.PutText("air_date", e.AirDate);
  m.Put("number_of_seasons", e.NumberOfSeasons);
  m.Put("number_of_episodes", e.NumberOfEpisodes);
  m.Put("local_number_of_seasons", e.LocalNumberOfSeasons);
  m.Put("local_number_of_episodes", e.LocalNumberOfEpisodes);
  m.Put("status", e.Status);
  m.PutText("overview", e.Overview);
  m.PutRecords("credits", e.Credits, true);
  m.PutText("ancestor_guid", e.AncestorGuid);
  m.Put("ancestor_name", e.AncestorName);
  m.Put("ancestor_category", e.AncestorCategory);
  m.Put("ts", e.Ts);
  m.Put("duration", e.Duration);
  m.Put("single_child_guid", e.SingleChildGuid);
  m.PutText("media_guid", e.MediaGuid);
  m.PutText("audio_guid", e.AudioGuid);
  m.PutText("video_guid", e.VideoGuid);
  m.PutText("subtitle_guid", e.SubtitleGuid);
  m.Put("file_name", e.FileName);
  m.PutText("path", e.Path);
  m.PutInt("blacked", e.Blacked);
  // Put writes a bool whatever its value, and no sink call leaves out false, so the check stands
  // here.
  if (e.LastPlay) m.Put("last_play", true);
}

template <class M>
void RecordMembers(const FileViewJump& j, M& m) {
  m.Put("fv_guid", j.FvGuid);
  m.Put("base_name", j.BaseName);
}

template <class M>
void RecordMembers(const FileViewRes& r, M& m) {
  m.Put("mdb_name", r.MdbName);
  m.Put("mdb_category", r.MdbCategory);
  m.Put("top_dir", r.TopDir);
  m.Put("dir", r.Dir);
  m.Put("total", r.Total);
  m.PutRecords("list", r.List, false);
  m.PutRecords("jump_list", r.JumpList, false);
}

// Document form of a shared record. Nested records are reached through their own ToJson, which
// leads back here with a fresh ListMembers for each object.
template <class R>
Json RecordJson(const R& r, std::size_t expected) {
  ListMembers m(expected);
  RecordMembers(r, m);
  return m.Done();
}

template <class R>
void RecordText(const R& r, util::JsonText& w) {
  TextMembers(w).Record(r);
}

}  // namespace

Json MediaStreamInfo::ToJson() const {
  return RecordJson(*this, 3);
}

Json ItemCredit::ToJson() const {
  return RecordJson(*this, 3);
}

Json ItemInfo::ToJson() const {
  // An entry with everything filled in has 47 members, so 48 lets the vector fill up without
  // growing.
  return RecordJson(*this, 48);
}

void ItemInfo::WriteJson(util::JsonText& w) const {
  RecordText(*this, w);
}

// Which members are left out differs from ItemInfo: here "imdb_id" is dropped when empty and
// "zelk_id" stays, there it is the reverse. "season_number" is written even at 0, "episode_number"
// is not. The local episode count also comes before the local season count, so the two member
// lists cannot be merged without changing the output.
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
  return RecordJson(*this, 2);
}

Json FileViewRes::ToJson() const {
  return RecordJson(*this, 7);
}

std::string FileViewRes::ToText() const {
  util::JsonText w;
  // About a kilobyte an entry: one growth at most for a page.
  w.Reserve(1024 * (List.size() + 1));
  // The reservation above depends on the entry count alone: 50 entries reserve 1024 * 51 = 52224
  // bytes, and an empty list still gets 1024 for the outer members.
  RecordText(*this, w);
  return w.Take();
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

// The list is moved in, not copied, so a caller that passes a temporary or moves its own hands
// over a whole page cheaply.
Json PageResult(std::int64_t total, Json list) {
  ListMembers m(2);
  m.Put("total", total);
  m.Put("list", std::move(list));
  return m.Done();
}

std::string ShortestDecimal(double value) {
  // A stored rating is a finite number; anything else is shown as none.
  if (!std::isfinite(value)) return {};
  // Fixed notation can be long: the largest double has 309 digits before the point, the smallest
  // needs 324 after it. 512 bytes hold both with sign and point.
  char buf[512];
  // Fixed notation, as few digits as read back to the same number.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  // to_chars reports an error only when the buffer is too small. The empty text returned then is
  // the same answer as for NaN or infinity, and PutText leaves an empty text out.
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

}  // namespace zelk::model
