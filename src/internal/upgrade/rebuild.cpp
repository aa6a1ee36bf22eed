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

// The mark that the free functions at the end use. With none bound, a request is still stored for
// a later start, while executing does nothing.
syncx::Bound<RebuildMark> boundRebuildMark;

// Updates the row if there is one and creates it otherwise, so the first request and later ones
// take the same call.
Status StoreMark(const std::string& value) {
  if (storage::GetSysMetadata(kRebuildKey)) return storage::UpdateSysMetadataValue(kRebuildKey, value);
  return storage::CreateSysMetadata(storage::SysMetadata{.Key = kRebuildKey, .Value = value, .Private = 1});
}

Status StoreRequiredMark(const std::string& reason) {
  zlog::Info("Index rebuild marked as required by {}", reason);
  if (auto r = StoreMark("1"); !r) {
    zlog::Error("store index rebuild mark error: {}", r.error().Text());
    return r;
  }
  return {};
}

// A missing row and any value other than "1" both mean that no rebuild is owed.
bool StoredMark() {
  auto row = storage::GetSysMetadata(kRebuildKey);
  return row && row->Value == "1";
}

}  // namespace

// The check is handed in by the caller. An empty guid names no parent and is dropped without a log
// line.
void CheckParentDelete(const std::function<void(const std::string&)>& check, const std::string& itemGuid) {
  if (itemGuid.empty()) return;
  if (!check) {
    zlog::Info("check parent delete of {} skipped: not installed", itemGuid);
    return;
  }
  check(itemGuid);
}

RebuildMarkBinding BindRebuildMark(RebuildMark& mark) {
  return RebuildMarkBinding(boundRebuildMark, mark);
}

Status RebuildMark::Mark(const std::string& reason) {
  std::lock_guard lock(mu_);
  if (required_) return {};
  // required_ is set only after the row is stored, so a failed store is reported and the next call
  // tries it again.
  if (auto r = StoreRequiredMark(reason); !r) return r;
  required_ = true;
  return {};
}

Status RebuildMark::ExecuteIfRequired(const RebuildSteps& steps) {
  // Held through the whole rebuild, so a second caller waits and then finds done_ set instead of
  // rebuilding again.
  std::lock_guard lock(mu_);
  // The stored row is consulted only when nothing was marked in this session. This picks up a
  // rebuild that an earlier start requested and did not finish.
  if (!required_ && !done_ && StoredMark()) {
    zlog::Info("Index rebuild marked as required by {}", "an earlier start that did not complete it");
    required_ = true;
  }
  if (!required_) return {};
  if (done_) {
    zlog::Info("Index rebuild already executed in this session");
    return {};
  }
  const auto start = std::chrono::steady_clock::now();
  zlog::Info("Starting delayed index rebuild...");
  zlog::Info("Deleting old index...");
  // A step given by the caller replaces the real search call, and an empty one falls back to it.
  auto delAll = steps.delAllIndex ? steps.delAllIndex : [] { return search::DelAllIndex(); };
  if (auto r = delAll(); !r) zlog::Warn("Failed to delete old index (may not exist), continuing: {}", r.error().Text());
  zlog::Info("Rebuilding index with batch optimization...");
  auto rebuild = steps.rebuildIndex ? steps.rebuildIndex : [] { return search::RebuildIndex(); };
  // On failure done_ stays false and the stored mark stays "1", so a later call or the next start
  // rebuilds again.
  if (auto r = rebuild(); !r) {
    zlog::Error("Failed to rebuild index: {}", r.error().Text());
    return r;
  }
  // Set before the stored mark is cleared, so a failure to clear it does not cause a second
  // rebuild in this session.
  done_ = true;
  // A failure here only costs one more rebuild at the next start.
  if (auto r = StoreMark("0"); !r) zlog::Warn("clear index rebuild mark error: {}", r.error().Text());
  zlog::Info("Index rebuild completed, took: {:f} seconds",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return {};
}

Status MarkIndexRebuildRequired(const std::string& reason) {
  // A bound mark also remembers the request in memory. Without one only the row is written, and
  // ExecuteIfRequired finds it there later.
  if (RebuildMark* mark = boundRebuildMark.Get()) return mark->Mark(reason);
  return StoreRequiredMark(reason);
}

Status ExecuteIndexRebuildIfRequired(const RebuildSteps& steps) {
  if (RebuildMark* mark = boundRebuildMark.Get()) return mark->ExecuteIfRequired(steps);
  return {};
}

}  // namespace zelk::upgrade
