/*
 * Converts skip settings to and from JSON, using the same three keys both ways.
 */
#include "internal/model/play_config.h"

#include "infra/jsonx/jsonx.h"

namespace zelk::model {

nlohmann::ordered_json PlayConfig::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!Guid.empty()) j["guid"] = Guid;
  // The test is on presence, so a stored 0 goes out as 0 and an unset value as null.
  j["skip_opening"] = SkipOpening ? nlohmann::ordered_json(*SkipOpening) : nlohmann::ordered_json(nullptr);
  j["skip_ending"] = SkipEnding ? nlohmann::ordered_json(*SkipEnding) : nlohmann::ordered_json(nullptr);
  return j;
}

void ReadJson(jsonx::Reader& r, PlayConfig& v) {
  r.Field("guid", v.Guid).Field("skip_opening", v.SkipOpening).Field("skip_ending", v.SkipEnding);
}

Expected<PlayConfig> DecodePlayConfig(const nlohmann::json& j) {
  return jsonx::DecodeObject<PlayConfig>(j);
}

}  // namespace zelk::model
