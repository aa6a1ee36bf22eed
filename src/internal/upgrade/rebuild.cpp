// The delayed full index rebuild and the parent check of the steps.
#include <chrono>
#include <mutex>
#include <string>

#include "infra/zlog/zlog.h"
#include "internal/service/search/search.h"
#include "internal/storage/server_row.h"
#include "internal/upgrade/upgrade.h"
#include "internal/upgrade/upgrade_internal.h"

namespace zelk::upgrade {
namespace {

// The metadata key that keeps a requested rebuild across restarts: "1" while
// one is owed, "0" once one has completed.
constexpr const char* kRebuildKey = "index_rebuild_required";

struct State {
  std::mutex mu;
  // Guarded by mu:
  bool required = false;
  bool done = false;
};

State& Global() {
  static State* state = new State();  // never destroyed: used from background jobs at exit
  return *state;
}

Status StoreMark(const std::string& value) {
  if (storage::GetSysMetadata(kRebuildKey)) return storage::UpdateSysMetadataValue(kRebuildKey, value);
  return storage::CreateSysMetadata(storage::SysMetadata{.Key = kRebuildKey, .Value = value, .Private = 1});
}

bool StoredMark() {
  auto row = storage::GetSysMetadata(kRebuildKey);
  return row && row->Value == "1";
}

}  // namespace

void CheckParentDelete(const std::function<void(const std::string&)>& check, const std::string& itemGuid) {
  if (itemGuid.empty()) return;
  if (!check) {
    zlog::Info("check parent delete of {} skipped: not installed", itemGuid);
    return;
  }
  check(itemGuid);
}

Status MarkIndexRebuildRequired(const std::string& reason) {
  std::lock_guard lock(Global().mu);
  if (Global().required) return {};
  zlog::Info("Index rebuild marked as required by {}", reason);
  if (auto r = StoreMark("1"); !r) {
    zlog::Error("store index rebuild mark error: {}", r.error().Text());
    return r;
  }
  Global().required = true;
  return {};
}

Status ExecuteIndexRebuildIfRequired(const RebuildSteps& steps) {
  auto& state = Global();
  std::lock_guard lock(state.mu);
  if (!state.required && !state.done && StoredMark()) {
    zlog::Info("Index rebuild marked as required by {}", "an earlier start that did not complete it");
    state.required = true;
  }
  if (!state.required) return {};
  if (state.done) {
    zlog::Info("Index rebuild already executed in this session");
    return {};
  }
  const auto start = std::chrono::steady_clock::now();
  zlog::Info("Starting delayed index rebuild...");
  zlog::Info("Deleting old index...");
  auto delAll = steps.delAllIndex ? steps.delAllIndex : [] { return search::DelAllIndex(); };
  if (auto r = delAll(); !r) zlog::Warn("Failed to delete old index (may not exist), continuing: {}", r.error().Text());
  zlog::Info("Rebuilding index with batch optimization...");
  auto rebuild = steps.rebuildIndex ? steps.rebuildIndex : [] { return search::RebuildIndex(); };
  if (auto r = rebuild(); !r) {
    zlog::Error("Failed to rebuild index: {}", r.error().Text());
    return r;
  }
  state.done = true;
  // A failure here only costs one more rebuild at the next start.
  if (auto r = StoreMark("0"); !r) zlog::Warn("clear index rebuild mark error: {}", r.error().Text());
  zlog::Info("Index rebuild completed, took: {:f} seconds",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return {};
}

namespace testing {
void Reset() {
  std::lock_guard lock(Global().mu);
  Global().required = false;
  Global().done = false;
}
}  // namespace testing

}  // namespace zelk::upgrade
