#include "internal/model/play_config.h"

namespace zelk::model {

nlohmann::ordered_json PlayConfig::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!Guid.empty()) j["guid"] = Guid;
  j["skip_opening"] = SkipOpening ? nlohmann::ordered_json(*SkipOpening) : nlohmann::ordered_json(nullptr);
  j["skip_ending"] = SkipEnding ? nlohmann::ordered_json(*SkipEnding) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace zelk::model
