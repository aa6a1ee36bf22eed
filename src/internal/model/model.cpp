#include "internal/model/model.h"

#include <charconv>
#include <limits>

namespace zelk::model {

Json Result::ToJson() const {
  Json j;
  j["msg"] = Msg;
  j["code"] = Code;
  j["data"] = Data;
  return j;
}

Result NewZelkError(std::int64_t code, std::string message) { return Result{std::move(message), code, nullptr}; }

Result Success(Json data) { return Result{"", 0, std::move(data)}; }

std::int8_t TagReq::GetWatched() const {
  std::string_view s = Watched;
  if (s.empty()) return -1;
  std::string_view digits = s;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return -1;
  }
  std::int64_t value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) return -1;
  return static_cast<std::int8_t>(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0xff));
}

namespace {

template <typename T>
Status ReadInt(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return Fail(std::string("field ") + key + " must be an integer");
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return Fail(std::string("field ") + key + " out of range");
    out = static_cast<T>(v);
    return {};
  }
  auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
    return Fail(std::string("field ") + key + " out of range");
  }
  out = static_cast<T>(v);
  return {};
}

Status ReadText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string("field ") + key + " must be a string");
  out = it->get<std::string>();
  return {};
}

template <typename E>
Status ReadEnum(const nlohmann::json& j, const char* key, E& out) {
  std::string text;
  if (auto s = ReadText(j, key, text); !s) return s;
  out = E(std::move(text));
  return {};
}

}  // namespace

Expected<TagReq> DecodeTagReq(const nlohmann::json& j) {
  TagReq r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail("tags must be an object");
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("field type must be a list");
    for (const auto& v : *it) {
      if (!v.is_string()) return Fail("field type must hold texts");
      r.Type.emplace_back(v.get<std::string>());
    }
  }
  Status s;
  if (!(s = ReadInt(j, "genres", r.Genres))) return Fail(s.error());
  for (auto [key, field] : {std::pair{"resolution", &r.Resolution}, {"color_range", &r.ColorRange},
                            {"audio_type", &r.AudioType}, {"locate", &r.Locate}, {"decade", &r.Decade},
                            {"watched", &r.Watched}, {"recognition_status", &r.RecognitionStatus}}) {
    if (!(s = ReadText(j, key, *field))) return Fail(s.error());
  }
  if (!(s = ReadInt(j, "WatchedValue", r.WatchedValue))) return Fail(s.error());
  return r;
}

Expected<ItemListReq> DecodeItemListReq(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("request must be an object");
  ItemListReq r;
  Status s;
  for (auto [key, field] : {std::pair{"user_guid", &r.UserGuid}, {"ancestor_guid", &r.AncestorGuid},
                            {"item_guid", &r.ItemGuid}, {"person_guid", &r.PersonGuid},
                            {"parent_guid", &r.ParentGuid}}) {
    if (!(s = ReadText(j, key, *field))) return Fail(s.error());
  }
  if (!(s = ReadInt(j, "exclude_grouped_video", r.ExcludeGroupedVideo))) return Fail(s.error());
  if (!(s = ReadEnum(j, "job", r.Job))) return Fail(s.error());
  if (!(s = ReadEnum(j, "sort_column", r.SortColum))) return Fail(s.error());
  if (!(s = ReadEnum(j, "sort_type", r.SortType))) return Fail(s.error());
  if (auto it = j.find("tags"); it != j.end()) {
    auto tags = DecodeTagReq(*it);
    if (!tags) return Fail(tags.error());
    r.Tags = std::move(*tags);
  }
  if (!(s = ReadInt(j, "limit", r.Limit))) return Fail(s.error());
  if (!(s = ReadInt(j, "page_size", r.PageSize))) return Fail(s.error());
  if (!(s = ReadInt(j, "page", r.Page))) return Fail(s.error());
  if (!(s = ReadInt(j, "exclude_folder", r.ExcludeFolder))) return Fail(s.error());
  return r;
}

Json TaskInfo::ToJson() const {
  Json j;
  j["guid"] = Guid;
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
