// The User-Agent lists of the static-resource login check.
#pragma once

#include <string>
#include <vector>

namespace zelk::handler {

// The built-in white list, merged with the file of the root folder at start,
// and the black list. The handler state keeps the process's. Merged before
// serving, read-only afterwards.
class UserAgentLists {
 public:
  UserAgentLists();

  // Merges "ua.json" under `rootDir` (a JSON list of texts) into the white
  // list; a missing or bad file keeps the list as it is.
  void MergeWhiteList(const std::string& rootDir);

  const std::vector<std::string>& White() const { return white_; }
  const std::vector<std::string>& Black() const { return black_; }

 private:
  std::vector<std::string> white_;
  const std::vector<std::string> black_;
};

}  // namespace zelk::handler
