/*
 * Builds the answer envelopes and decodes the client requests of the application API. On the way
 * in, the Decode functions return either a filled request or an error, and the ReadJson overloads
 * map each JSON key to its field through a jsonx::Reader. On the way out, a Result is printed
 * through ToJson, which builds a document, or through ToText, which writes the text directly. Both
 * prefer DataText over Data, so a change to one has to be made in the other.
 */
#include "internal/model/model.h"

#include <charconv>
#include <optional>

#include "infra/jsonx/jsonx.h"
#include "internal/util/json_text.h"

namespace zelk::model {

Json Result::ToJson() const {
  Json j;
  j["msg"] = Msg;
  j["code"] = Code;
  // DataText must hold one complete JSON value, since Json::parse throws on malformed text.
  j["data"] = DataText.empty() ? Data : Json::parse(DataText);
  return j;
}

std::string Result::ToText() const {
  util::JsonText w;
  // The fixed keys and punctuation take 26 characters, which leaves 6 of the 32 for the code.
  w.Reserve(DataText.size() + Msg.size() + 32);
  w.BeginObject();
  w.Member("msg", Msg);
  w.Member("code", Code);
  w.Key("data");
  if (DataText.empty())
    w.Json(Data);
  else
    w.Raw(DataText);
  w.EndObject();
  return w.Take();
}

Result NewZelkError(std::int64_t code, std::string message) {
  return Result{std::move(message), code, nullptr, {}};
}

Result Success(Json data) {
  return Result{"", 0, std::move(data), {}};
}

// An empty string leaves both forms of data unset, so the envelope then carries null.
Result SuccessText(std::string data) {
  return Result{"", 0, nullptr, std::move(data)};
}

std::int8_t TagReq::GetWatched() const {
  std::string_view s = Watched;
  if (s.empty()) return -1;
  std::string_view digits = s;
  // std::from_chars accepts a leading minus but no plus, so the plus is removed first. Without the
  // check below, "+-1" would then be read as -1 by way of a valid number.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return -1;
  }
  std::int64_t value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing must use up the whole text: "1 " and "1.0" stop early, and a value outside 64 bits
  // sets ec.
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) return -1;
  // Only the lowest byte is kept: 300 is 256 + 44 and gives 44, while 255 gives -1, the same
  // answer as unreadable text.
  return static_cast<std::int8_t>(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0xff));
}

namespace {

// Client JSON is read leniently (member names in any letter case, unknown
// members ignored) but numbers that do not fit their field are refused.
template <typename E>
void ReadEnum(jsonx::Reader& r, std::string_view name, E& out) {
  // The optional tells a key that was not given from an empty text, so without the key the
  // caller's value stays. The text is not compared with the known constants here.
  std::optional<std::string> text;
  r.Field(name, text);
  if (text) out = E(std::move(*text));
}

}  // namespace

void ReadJson(jsonx::Reader& r, TagReq& t) {
  // Read as plain strings first, then converted one by one; a given list replaces the old one
  // instead of adding to it.
  std::optional<std::vector<std::string>> types;
  r.Field("type", types);
  if (types) {
    t.Type.clear();
    for (auto& type : *types) t.Type.emplace_back(std::move(type));
  }
  r.Field("genres", t.Genres)
      .Field("resolution", t.Resolution)
      .Field("color_range", t.ColorRange)
      .Field("audio_type", t.AudioType)
      .Field("locate", t.Locate)
      .Field("decade", t.Decade)
      .Field("watched", t.Watched)
      .Field("recognition_status", t.RecognitionStatus)
      .Field("WatchedValue", t.WatchedValue);
}

void ReadJson(jsonx::Reader& r, ItemListReq& q) {
  r.Field("user_guid", q.UserGuid)
      .Field("ancestor_guid", q.AncestorGuid)
      .Field("item_guid", q.ItemGuid)
      .Field("person_guid", q.PersonGuid)
      .Field("exclude_grouped_video", q.ExcludeGroupedVideo);
  ReadEnum(r, "job", q.Job);
  ReadEnum(r, "sort_column", q.SortColum);
  ReadEnum(r, "sort_type", q.SortType);
  r.Field("tags", q.Tags)
      .Field("parent_guid", q.ParentGuid)
      .Field("limit", q.Limit)
      .Field("page_size", q.PageSize)
      .Field("page", q.Page)
      .Field("exclude_folder", q.ExcludeFolder);
}

Expected<ItemListReq> DecodeItemListReq(const nlohmann::json& j) {
  return jsonx::DecodeObject<ItemListReq>(j);
}

void ReadJson(jsonx::Reader& r, ItemPlayReq& q) {
  r.Field("user_guid", q.UserGuid)
      .Field("item_guid", q.ItemGuid)
      .Field("ts", q.Ts)
      .Field("media_guid", q.MediaGuid)
      .Field("video_guid", q.VideoGuid)
      .Field("audio_guid", q.AudioGuid)
      .Field("subtitle_guid", q.SubtitleGuid)
      .Field("resolution", q.Resolution)
      .Field("bitrate", q.Bitrate)
      .Field("audio_encoder", q.AudioEncoder)
      .Field("video_encoder", q.VideoEncoder)
      .Field("req_id", q.ReqId)
      .Field("channels", q.Channels)
      .Field("last_episode_media_guid", q.LastEpisodeMediaGuid)
      .Field("play_link", q.PlayLink)
      .Field("startTimestamp", q.StartTimestamp)
      .Field("forced_sdr", q.ForcedSdr)
      .Field("direct_link_audio_index", q.DirectLinkAudioIndex)
      .Field("without_stream", q.WithoutStream);
}

Expected<ItemPlayReq> DecodeItemPlayReq(const nlohmann::json& j) {
  return jsonx::DecodeObject<ItemPlayReq>(j);
}

Json TaskInfo::ToJson() const {
  Json j;
  j["guid"] = Guid;
  // The type goes out as its name, whereas the status goes out as a number, 2 for Running.
  j["type"] = Type.Name();
  j["ancestor"] = Ancestor;
  j["ancestor_name"] = AncestorName;
  j["ancestor_category"] = AncestorCategory;
  j["start_time"] = StartTime;
  j["end_time"] = EndTime;
  j["status"] = Status;
  j["waiting_async"] = WaitingAsync;
  j["total_count"] = TotalCount;
  j["success_count"] = SuccessCount;
  j["failed_count"] = FailedCount;
  j["finished_count"] = FinishedCount;
  j["need_user_check"] = NeedUserCheck;
  j["cancellable"] = Cancellable;
  j["description"] = Description;
  return j;
}

}  // namespace zelk::model
