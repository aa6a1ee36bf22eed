// The User-Agent lists of the static-resource login check.
#pragma once

#include <string>
#include <vector>

namespace zelk::handler {

// Merges "ua.json" under `rootDir` (a JSON list of texts) into the built-in
// white list; a missing or bad file keeps the built-in list. Called once at
// start, before serving.
void InitUserAgentWrite(const std::string& rootDir);

const std::vector<std::string>& UserAgentWhiteList();
const std::vector<std::string>& UserAgentBlackList();

}  // namespace zelk::handler
