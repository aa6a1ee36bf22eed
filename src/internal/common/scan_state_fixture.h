// A scan state bound for a test, whose hooks run what the test sets on its
// seams: each may be set, replaced or reset (set empty) from any thread while
// the code under test runs.
#pragma once

#include <string>

#include "infra/syncx/test_hook.h"
#include "internal/common/scan_state.h"

namespace zelk::common::testing {

class TestScanState {
 public:
  // One per ScanHooks member, of the same name.
  syncx::TestHook<const std::string&> beforeMergeCommit;
  syncx::TestHook<const std::string&> beforeBuiltCommit;
  syncx::TestHook<const std::string&> afterImageOwnership;
  syncx::TestHook<const std::string&> beforeRemovalDecision;
  syncx::TestHook<const std::string&> betweenReads;
  syncx::TestHook<const std::string&> afterPairedMove;
  syncx::TestHook<const std::string&> afterRowKept;

  ScanState& State() { return state_.Get(); }

 private:
  // After the seams: unbound before they go.
  BoundScanState state_{ScanHooks{
      .beforeMergeCommit = [this](const std::string& guid) { beforeMergeCommit.Run(guid); },
      .beforeBuiltCommit = [this](const std::string& guid) { beforeBuiltCommit.Run(guid); },
      .afterImageOwnership = [this](const std::string& guid) { afterImageOwnership.Run(guid); },
      .beforeRemovalDecision = [this](const std::string& guid) { beforeRemovalDecision.Run(guid); },
      .betweenReads = [this](const std::string& path) { betweenReads.Run(path); },
      .afterPairedMove = [this](const std::string& from) { afterPairedMove.Run(from); },
      .afterRowKept = [this](const std::string& guid) { afterRowKept.Run(guid); },
  }};
};

}  // namespace zelk::common::testing
