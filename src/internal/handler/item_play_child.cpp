#include "internal/handler/item_detail.h"

namespace zelk::handler {

// The play decision owns the choice of a season's or folder's first child;
// until it is part of this server no child is named.
std::string PlayStartChildGuid(const std::string& /*userGuid*/, const std::string& /*parentGuid*/,
                               const std::string& /*sortColumn*/, const std::string& /*childType*/) {
  return {};
}

}  // namespace zelk::handler
