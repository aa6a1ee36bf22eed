// Shared records of the application API: the answer envelope, list requests,
// tag filters and task listings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/errors/errors.h"
#include "internal/model/itemtype/itemtype.h"
#include "internal/model/jobtype/jobtype.h"
#include "internal/model/taskstatus/taskstatus.h"
#include "internal/model/tasktype/tasktype.h"
#include "internal/model/text_enum.h"

namespace zelk::jsonx {
class Reader;
}

namespace zelk::model {

using Json = nlohmann::ordered_json;

// The answer envelope: {"msg", "code", "data"} in that order.
struct Result {
  std::string Msg;
  std::int64_t Code = 0;
  Json Data;  // null when absent
  // "data" already written as JSON text; when not empty it stands in for
  // Data. Large pages are written straight to text, which costs a fraction
  // of building a document and printing it.
  std::string DataText{};

  Json ToJson() const;
  // The envelope as printed: the same text as ToJson's document gives.
  std::string ToText() const;
};

Result NewZelkError(std::int64_t code, std::string message);
// The envelope of a success carrying `data`.
Result Success(Json data = nullptr);
// The envelope of a success whose "data" is the JSON text `data`.
Result SuccessText(std::string data);

struct SortTypeTag {};
using SortType = TextEnum<SortTypeTag>;
struct SortColumnTag {};
using SortColumn = TextEnum<SortColumnTag>;

// Tag filters of list requests.
struct TagReq {
  std::vector<itemtype::ItemType> Type;
  std::int64_t Genres = 0;
  std::string Resolution;
  std::string ColorRange;
  std::string AudioType;
  std::string Locate;
  std::string Decade;
  std::string Watched;
  std::string RecognitionStatus;
  std::int8_t WatchedValue = 0;

  // The "watched" text as a number: -1 when empty or not a decimal integer,
  // else the value reduced to 8 bits.
  std::int8_t GetWatched() const;
};

// An item-list request as a client sends it.
struct ItemListReq {
  std::string UserGuid;
  std::string AncestorGuid;
  std::string ItemGuid;
  std::string PersonGuid;
  std::int8_t ExcludeGroupedVideo = 0;
  jobtype::JobType Job;
  SortColumn SortColum;
  model::SortType SortType;
  TagReq Tags;
  std::string ParentGuid;
  std::int16_t Limit = 0;
  std::int64_t PageSize = 0;
  std::int64_t Page = 0;
  std::string StartDir;  // set by the server, never decoded
  std::int64_t ExcludeFolder = 0;
};

// Decoders for client JSON; numbers that do not fit their field fail
// instead of wrapping.
void ReadJson(jsonx::Reader& r, TagReq& t);
void ReadJson(jsonx::Reader& r, ItemListReq& q);
Expected<ItemListReq> DecodeItemListReq(const nlohmann::json& j);

// The body of every play, play-record and watched request; every key is
// optional. The server overwrites UserGuid with the caller after decoding.
struct ItemPlayReq {
  std::string UserGuid{};
  std::string ItemGuid{};
  std::int64_t Ts = 0;  // play position, whole seconds
  std::string MediaGuid{};
  std::string VideoGuid{};  // "" for none or not chosen, as the other two
  std::string AudioGuid{};
  std::string SubtitleGuid{};
  std::string Resolution{};  // such as "1080p"
  std::int64_t Bitrate = 0;
  std::string AudioEncoder{};
  std::string VideoEncoder{};
  std::string ReqId{};
  std::int64_t Channels = 0;
  std::string LastEpisodeMediaGuid{};  // accepted, not used
  std::string PlayLink{};
  std::int64_t StartTimestamp = 0;                     // when positive, the play link's start instead of Ts
  std::int64_t ForcedSdr = 0;                          // 1: tone-map to SDR
  std::optional<std::int64_t> DirectLinkAudioIndex{};  // null: none
  bool WithoutStream = false;
};

void ReadJson(jsonx::Reader& r, ItemPlayReq& q);
Expected<ItemPlayReq> DecodeItemPlayReq(const nlohmann::json& j);

// The listing record of one background task.
struct TaskInfo {
  std::string Guid;
  tasktype::TaskType Type;
  std::string Ancestor;
  std::string AncestorName;
  std::string AncestorCategory;
  std::int64_t StartTime = 0;
  std::int64_t EndTime = 0;
  taskstatus::TaskStatus Status = taskstatus::Running;
  bool WaitingAsync = false;
  std::int64_t TotalCount = 0;
  std::int64_t SuccessCount = 0;
  std::int64_t FailedCount = 0;
  std::int64_t FinishedCount = 0;
  bool NeedUserCheck = false;
  bool Cancellable = true;
  Json Description;

  Json ToJson() const;
};

}  // namespace zelk::model
