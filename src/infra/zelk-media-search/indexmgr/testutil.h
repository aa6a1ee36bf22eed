// Test helpers: a hit-order matcher.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/zelk-media-search/indexmgr/types.h"

namespace zelk::indexmgr::testing {

inline std::vector<std::string> Ids(const std::vector<DocumentMatch>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.ID);
  return out;
}

// The hits begin with the groups in order; within a group any order.
inline ::testing::AssertionResult StartsWithGroups(const std::vector<std::string>& ids,
                                                   const std::vector<std::set<std::string>>& groups) {
  std::size_t at = 0;
  for (const auto& group : groups) {
    std::set<std::string> seen(ids.begin() + static_cast<long>(std::min(at, ids.size())),
                               ids.begin() + static_cast<long>(std::min(at + group.size(), ids.size())));
    if (seen != group) {
      std::string got;
      for (const auto& id : ids) got += id + " ";
      return ::testing::AssertionFailure() << "hits: " << got;
    }
    at += group.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zelk::indexmgr::testing
