#include <nlohmann/json.hpp>

#include "internal/service/file_view/file_view.h"

namespace zelk::file_view {
namespace {

void PutText(nlohmann::ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}
void PutNumber(nlohmann::ordered_json& j, const char* key, std::int64_t value) {
  if (value != 0) j[key] = value;
}

}  // namespace

nlohmann::ordered_json FileViewStepNode::ToJson() const {
  return {{"fv_guid", FvGuid}, {"base_name", BaseName}};
}

nlohmann::ordered_json ItemInfo::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  PutText(j, "guid", Guid);
  PutText(j, "type", Type);
  PutText(j, "zelk_id", ZelkId);
  PutText(j, "title", Title);
  PutText(j, "poster", Poster);
  PutNumber(j, "poster_width", PosterWidth);
  PutNumber(j, "poster_height", PosterHeight);
  PutNumber(j, "season_number", SeasonNumber);
  PutNumber(j, "episode_number", EpisodeNumber);
  PutText(j, "media_guid", MediaGuid);
  PutText(j, "path", Path);
  PutText(j, "file_name", FileName);
  PutNumber(j, "duration", Duration);
  if (!Resolutions.empty() || !ColorRangeTypes.empty()) {
    j["media_stream"] = {{"resolutions", Resolutions}, {"color_range_type", ColorRangeTypes}};
  }
  PutText(j, "tv_title", TvTitle);
  PutNumber(j, "local_number_of_seasons", LocalNumberOfSeasons);
  if (LastPlay) j["last_play"] = true;
  PutNumber(j, "blacked", Blacked);
  PutText(j, "ancestor_name", AncestorName);
  PutText(j, "ancestor_guid", AncestorGuid);
  PutText(j, "ancestor_category", AncestorCategory);
  PutText(j, "parent_guid", ParentGuid);
  PutText(j, "parent_title", ParentTitle);
  return j;
}

nlohmann::ordered_json FileViewRes::ToJson() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ItemInfo& entry : List) list.push_back(entry.ToJson());
  nlohmann::ordered_json jump = nlohmann::ordered_json::array();
  for (const FileViewStepNode& node : JumpList) jump.push_back(node.ToJson());
  return {{"mdb_name", MdbName}, {"mdb_category", MdbCategory},
          {"top_dir", TopDir},   {"dir", Dir},
          {"total", Total},      {"list", list},
          {"jump_list", jump}};
}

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
