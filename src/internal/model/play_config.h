// A user's skip settings for the episodes of a season or the videos of a
// folder: how much of the opening and of the ending the player skips.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelk::model {

struct PlayConfig {
  std::string Guid{};                          // the season or folder; "guid" left out when empty
  std::optional<std::uint64_t> SkipOpening{};  // null when not set
  std::optional<std::uint64_t> SkipEnding{};

  nlohmann::ordered_json ToJson() const;
  friend bool operator==(const PlayConfig&, const PlayConfig&) = default;
};

}  // namespace zelk::model
