/*
 * Writes the play decision and the play-link answer as JSON objects with keys in assignment order.
 * Unset values still go out as "", null or their default number; "quality_index" is the one key
 * that can be missing.
 */
#include "internal/model/play.h"

namespace zelk::model {

nlohmann::ordered_json PlayInfo::ToJson() const {
  nlohmann::ordered_json j;
  j["grand_guid"] = "";
  j["guid"] = Guid;
  j["parent_guid"] = ParentGuid;
  // The explicit null gives both arms of the conditional the same type.
  j["play_config"] = Config ? Config->ToJson() : nlohmann::ordered_json(nullptr);
  j["ts"] = Ts;
  j["type"] = Type;
  j["video_guid"] = VideoGuid;
  j["audio_guid"] = AudioGuid;
  j["subtitle_guid"] = SubtitleGuid;
  j["media_guid"] = MediaGuid;
  j["item"] = Item;
  j["direct_link_audio_index"] = DirectLinkAudioIndex;
  return j;
}

nlohmann::ordered_json PlayResult::ToJson() const {
  nlohmann::ordered_json j;
  j["audio_guid"] = AudioGuid;
  j["media_guid"] = MediaGuid;
  j["subtitle_guid"] = SubtitleGuid;
  j["video_guid"] = VideoGuid;
  j["video_index"] = VideoIndex;
  j["audio_index"] = AudioIndex;
  j["subtitle_index"] = SubtitleIndex;
  j["is_subtitle_external"] = IsSubtitleExternal;
  j["play_link"] = PlayLink;
  j["hls_time"] = HlsTime;
  // An empty list prints as [], which clients can tell from null.
  j["non_fatal_errno"] = NonFatalErrno ? nlohmann::ordered_json(*NonFatalErrno) : nlohmann::ordered_json(nullptr);
  j["video_encoder"] = VideoEncoder;
  j["not_supported_resolution"] = NotSupportedResolution;
  j["supported_highest_resolution"] = SupportedHighestResolution;
  j["subtitle_link"] = "";
  // This tests presence, not the number, so index 0 is written.
  if (QualityIndex) j["quality_index"] = *QualityIndex;
  return j;
}

}  // namespace zelk::model
