#include "internal/handler/play.h"
#include "internal/storage/item_lookup.h"

namespace zelk::handler {

model::Result PlayError(const zelkerror::ZelkError& e) {
  return model::NewZelkError(e.Code, e.Msg);
}

std::string MediaServicePlayLink(const std::string& playLink) {
  return playLink.starts_with("/v/") ? playLink.substr(2) : playLink;
}

nlohmann::ordered_json PlayItemDetail(const std::string& itemGuid, const std::string& /*userGuid*/) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::optional<storage::Item> item = storage::GetItem(itemGuid);
  if (!item) return j;
  j["guid"] = item->Guid;
  j["type"] = item->Type.Name();
  j["title"] = item->Title;
  j["parent_guid"] = item->ParentGuid;
  j["season_number"] = item->SeasonNumber;
  j["episode_number"] = item->EpisodeNumber;
  j["logic_type"] = item->LogicType;
  j["duration"] = 0;
  return j;
}

}  // namespace zelk::handler
