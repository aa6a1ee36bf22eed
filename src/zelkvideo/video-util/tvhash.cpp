#include "internal/util/storepath.h"
#include "zelkvideo/video-util/internal.h"
#include "zelkvideo/video-util/video_util.h"

namespace zelk::video_util {
namespace {

// The first `cut` bytes of the path as given. Offsets come from the cleaned
// name, which can be longer than the given one (inserted separators), so a
// cut beyond the path means no usable prefix rather than a read past it.
std::optional<std::string_view> Prefix(std::string_view path, std::int64_t cut) {
  if (cut < 0 || static_cast<std::uint64_t>(cut) > path.size()) return std::nullopt;
  return path.substr(0, static_cast<std::size_t>(cut));
}

}  // namespace

TvHash GetTvHash(std::string_view path) {
  const auto episode = parseEpisodeIndex(path);
  if (!episode) return {};
  std::int64_t cut = episode->StartIndex;
  std::int64_t season = -1;
  if (const auto s = ParseSeasonIndex(path)) {
    cut = s->StartIndex;
    season = s->Val;
  }
  const auto prefix = Prefix(path, cut);
  if (!prefix) return {};
  return {util::Sha1Hex(*prefix), std::string(*prefix), season, episode->Val};
}

SeasonHash GetSeasonHash(std::string_view path) {
  const auto episode = parseEpisodeIndex(path);
  if (!episode) return {};
  const auto prefix = Prefix(path, episode->StartIndex);
  if (!prefix) return {};
  return {util::Sha1Hex(Dir(path) + std::string(*prefix)), std::string(*prefix), episode->Val};
}

}  // namespace zelk::video_util
