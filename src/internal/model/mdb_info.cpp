/*
 * Writes a media library's record as a JSON object whose keys keep the order of the assignments,
 * because ordered_json preserves insertion order.
 */
#include "internal/model/mdb_info.h"

namespace zelk::model {

nlohmann::ordered_json MdbInfo::ToJson() const {
  nlohmann::ordered_json j;
  j["guid"] = Guid;
  j["name"] = Name;
  j["category"] = Category;
  j["dir_list"] = DirList;
  j["lan"] = Lan;
  j["auto_scrap_subtitle"] = AutoScrapSubtitle;
  // A missing key means false, so readers must not rely on finding it.
  if (IncludeAdult) j["include_adult"] = true;
  j["subtitle_lan"] = SubtitleLan;
  j["posters"] = Posters;
  j["view_type"] = ViewType;
  j["last_update_time"] = LastUpdateTime;
  j["sort_num"] = SortNum;
  j["auto_progress_thumb"] = AutoProgressThumb;
  j["skip_filesize"] = SkipFilesize;
  return j;
}

}  // namespace zelk::model
