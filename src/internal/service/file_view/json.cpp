/*
 * Turns list entries and media file details into JSON with a fixed key order. The two forms differ
 * in how they treat missing values: an entry leaves out empty texts and zero numbers, while the
 * media file form writes each of its keys.
 */
#include <nlohmann/json.hpp>

#include "internal/service/file_view/file_view.h"

namespace zelk::file_view {
namespace {

void PutText(nlohmann::ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}
// A zero is left out, so a reader cannot tell it from a value that was never set; for "blacked", a
// missing key means 0.
void PutNumber(nlohmann::ordered_json& j, const char* key, std::int64_t value) {
  if (value != 0) j[key] = value;
}

}  // namespace

// Keys appear in the order of these calls, because ordered_json keeps insertion order.
nlohmann::ordered_json CheckEntryJson(const model::ItemInfo& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  PutText(j, "guid", e.Guid);
  PutText(j, "type", e.Type);
  PutText(j, "zelk_id", e.ZelkId);
  PutText(j, "title", e.Title);
  PutText(j, "poster", e.Poster);
  PutNumber(j, "poster_width", e.PosterWidth);
  PutNumber(j, "poster_height", e.PosterHeight);
  PutNumber(j, "season_number", e.SeasonNumber);
  PutNumber(j, "episode_number", e.EpisodeNumber);
  PutText(j, "media_guid", e.MediaGuid);
  PutText(j, "path", e.Path);
  PutText(j, "file_name", e.FileName);
  PutNumber(j, "duration", e.Duration);
  const model::MediaStreamInfo& stream = e.MediaStream;
  // One filled list is enough to write the object, and then both keys are present, even if one
  // list is empty.
  if (!stream.Resolutions.empty() || !stream.ColorRangeType.empty()) {
    j["media_stream"] = {{"resolutions", stream.Resolutions}, {"color_range_type", stream.ColorRangeType}};
  }
  PutText(j, "tv_title", e.TvTitle);
  PutNumber(j, "local_number_of_seasons", e.LocalNumberOfSeasons);
  // Written only when true, so the key never appears with false.
  if (e.LastPlay) j["last_play"] = true;
  PutNumber(j, "blacked", e.Blacked);
  PutText(j, "ancestor_name", e.AncestorName);
  PutText(j, "ancestor_guid", e.AncestorGuid);
  PutText(j, "ancestor_category", e.AncestorCategory);
  PutText(j, "parent_guid", e.ParentGuid);
  PutText(j, "parent_title", e.ParentTitle);
  return j;
}

// Nested braces of key and value pairs become JSON objects, since each pair begins with a string.
nlohmann::ordered_json MediaFileInfo::ToJson() const {
  return {{"media_guid", MediaGuid},
          {"item_guid", ItemGuid},
          {"filename", Filename},
          {"file_path", FilePath},
          {"duration", Duration},
          {"create_time", CreateTime},
          {"media_stream", {{"resolutions", Resolutions}, {"color_range_type", ColorRangeTypes}}}};
}

}  // namespace zelk::file_view
