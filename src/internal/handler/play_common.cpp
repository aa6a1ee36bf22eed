#include "internal/handler/item_detail.h"
#include "internal/handler/play.h"
#include "internal/model/item_info.h"

namespace zelk::handler {

model::Result PlayError(const zelkerror::ZelkError& e) {
  return model::NewZelkError(e.Code, e.Msg);
}

std::string MediaServicePlayLink(const std::string& playLink) {
  return playLink.starts_with("/v/") ? playLink.substr(2) : playLink;
}

nlohmann::ordered_json PlayItemDetail(const std::string& itemGuid, const std::string& userGuid) {
  model::Result detail = GetItemDetail(itemGuid, userGuid);
  // A detail that cannot be had is answered as an empty record.
  if (detail.Code != 0 || !detail.Data.is_object()) return model::ItemDetail{}.ToJson();
  return detail.Data;
}

}  // namespace zelk::handler
