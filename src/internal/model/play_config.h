// A user's skip settings for the episodes of a season or the videos of a
// folder: how much of the opening and of the ending the player skips.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/errors/errors.h"

namespace zelk::jsonx {
class Reader;
}

namespace zelk::model {

struct PlayConfig {
  std::string Guid{};                          // the season or folder; "guid" left out when empty
  std::optional<std::uint64_t> SkipOpening{};  // null when not set
  std::optional<std::uint64_t> SkipEnding{};

  nlohmann::ordered_json ToJson() const;
  friend bool operator==(const PlayConfig&, const PlayConfig&) = default;
};

void ReadJson(jsonx::Reader& r, PlayConfig& v);
// A body that is not an object, or a skip that is not an unsigned number, is an error.
Expected<PlayConfig> DecodePlayConfig(const nlohmann::json& j);

}  // namespace zelk::model
