// An index for tests that answers every call at once with success and keeps
// nothing: a test overrides the calls it watches or steers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/service/search/facade.h"

namespace zelk::search::testing {

class AnsweringIndex : public IndexFacade {
 public:
  FacadeResult AddMediaIndex(const ZelkIndex&) override { return {}; }
  FacadeResult AddMediaIndexBatch(const std::vector<ZelkIndex>&) override { return {}; }
  FacadeResult DelMediaIndex(const std::string&) override { return {}; }
  FacadeResult DelMediaAll() override { return {}; }
  FacadeResult SetMediaIndexDir(const std::string&) override { return {}; }
  FacadeSearchResult SearchMedia(const std::string&, std::int64_t, std::int64_t, const SearchMatches&) override {
    return {};
  }
  bool Ready() override { return true; }
  FacadeResult BeginRebuild() override { return {}; }
  FacadeResult EndRebuild(bool) override { return {}; }
};

}  // namespace zelk::search::testing
