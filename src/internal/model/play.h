// Answer records of the play routes: the play decision and the play link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/model/model.h"
#include "internal/model/play_config.h"

namespace zelk::model {

// The play decision: what to play, from where, with which tracks.
struct PlayInfo {
  std::string Guid{};
  std::string ParentGuid{};
  std::optional<model::PlayConfig> Config{};  // "play_config"; null when ParentGuid is empty
  std::int64_t Ts = 0;
  std::string Type{};
  std::string VideoGuid{};
  std::string AudioGuid{};
  std::string SubtitleGuid{};
  std::string MediaGuid{};
  nlohmann::ordered_json Item = nlohmann::ordered_json::object();  // the item detail of Guid
  std::int64_t DirectLinkAudioIndex = -1;

  // "grand_guid" is always "".
  nlohmann::ordered_json ToJson() const;
};

// The answer of a play-link request.
struct PlayResult {
  std::string AudioGuid{};
  std::string MediaGuid{};
  std::string SubtitleGuid{};
  std::string VideoGuid{};
  std::int64_t VideoIndex = -1;
  std::int64_t AudioIndex = -1;
  std::int64_t SubtitleIndex = -1;
  std::int64_t IsSubtitleExternal = 0;
  std::string PlayLink{};
  std::int64_t HlsTime = 0;
  std::optional<std::vector<std::int64_t>> NonFatalErrno{};  // null unless the service made a link
  std::string VideoEncoder{};
  std::string NotSupportedResolution{};
  std::string SupportedHighestResolution{};
  std::optional<std::int64_t> QualityIndex{};  // left out when absent

  // "subtitle_link" is always "".
  nlohmann::ordered_json ToJson() const;
};

}  // namespace zelk::model
