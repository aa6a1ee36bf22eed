// Shared by the steps and the rebuild state of this package.
#pragma once

#include <functional>
#include <string>

namespace zelk::upgrade {

// Calls `check` for the item, or logs that none is connected.
void CheckParentDelete(const std::function<void(const std::string&)>& check, const std::string& itemGuid);

}  // namespace zelk::upgrade
