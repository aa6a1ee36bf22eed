#include "internal/handler/item_detail.h"
#include "internal/handler/play.h"

namespace zelk::handler {

// The child the play decision would choose, so that a page and the play
// button agree.
std::string PlayStartChildGuid(const std::string& userGuid, const std::string& parentGuid,
                               const std::string& sortColumn, const std::string& childType) {
  ChildPlayChoice choice = getUserPlayRecordAndItem(userGuid, parentGuid, sortColumn, childType);
  return choice.Child ? choice.Child->Guid : std::string();
}

}  // namespace zelk::handler
