// Shared by the steps and the rebuild state of this package.
#pragma once

#include <string>

namespace zelk::upgrade {

// The installed parent check, or a log line when none is installed.
void CheckParentDelete(const std::string& itemGuid);

}  // namespace zelk::upgrade
