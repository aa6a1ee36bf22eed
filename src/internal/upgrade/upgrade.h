// Brings an existing library database up to the current data version, one
// numbered step at a time, right after the schema is opened and before
// anything else uses the database. The version is the "db_version" metadata
// key: the number of the last step applied.
//
// Every step is safe to run again: a start that stops between a step and the
// write of its version runs that step once more and goes on. A step that asks
// for a full search-index rebuild only marks it; the mark is kept in the
// metadata keys until a rebuild has completed, and start-up runs it once the
// index is open (ExecuteIndexRebuildIfRequired).
//
// Init runs alone at start-up. The rebuild functions are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"

namespace zelk::upgrade {

// The rebuild's work on the search index (an empty member: the search
// service's).
struct RebuildSteps {
  // Empties the search index; a failure does not stop the rebuild.
  std::function<Status()> delAllIndex{};
  // Rebuilds the search index from the catalogue.
  std::function<Status()> rebuildIndex{};
};

struct Options {
  std::int64_t pageSize = 10000;  // rows per page of the paged steps
  // Deletes an item that has no child item left; an orphan episode's removal
  // calls it for its season and then its show. Empty: logged as not
  // connected, and the season and show stay.
  std::function<void(const std::string& itemGuid)> checkParentDelete{};
  // The version reader and writer; empty: the "db_version" key.
  std::function<Expected<std::string>()> readVersion{};
  std::function<Status(const std::string&)> writeVersion{};
  // The folders whose modes the step to version 9 narrows to the owner: the
  // default metadata folder (empty: none), the "database" folder below the
  // root folder, and the log folder (empty: "logs" below the root folder).
  std::string defaultMetaDir{};
  std::string rootDir{};
  std::string logDir{};
};

// Runs the pending steps on the open library database. An error means
// start-up must stop; the version stays at the last completed step.
Status Init(const Options& options);
Status Run(const Options& options);

// The current data version: the number of the last step.
inline constexpr const char* kCurrentVersion = "9";

// What this process knows of the rebuild mark: whether a rebuild is owed
// and whether it has run. The process owns one from before the upgrade steps
// (which may mark) to its end, and binds it for the functions below; a
// restart starts with a new one. Thread-safe.
class RebuildMark {
 public:
  RebuildMark() = default;
  RebuildMark(const RebuildMark&) = delete;
  RebuildMark& operator=(const RebuildMark&) = delete;

  Status Mark(const std::string& reason);
  Status ExecuteIfRequired(const RebuildSteps& steps);

 private:
  std::mutex mu_;
  // Guarded by mu_:
  bool required_ = false;
  bool done_ = false;
};

using RebuildMarkBinding = syncx::Bound<RebuildMark>::Binding;
[[nodiscard]] RebuildMarkBinding BindRebuildMark(RebuildMark& mark);

// A RebuildMark bound while it lives: what the process keeps, and what a
// test builds (a new one stands for a restart).
using BoundRebuildMark = syncx::BoundObject<RebuildMark, BindRebuildMark>;

// Asks for a full index rebuild once the index is open; remembered in the
// metadata keys until a rebuild completes. A second mark changes nothing.
// Answers the error when the mark could not be stored. Without a bound
// RebuildMark the mark is only stored, for the next start.
Status MarkIndexRebuildRequired(const std::string& reason);

// Runs a marked rebuild (marked in this process or by an earlier one that
// did not complete it), once per process. Answers only a failure of the
// rebuild itself; the mark then stays for the next start. Without a bound
// RebuildMark nothing runs and the stored mark stays.
Status ExecuteIndexRebuildIfRequired(const RebuildSteps& steps);

}  // namespace zelk::upgrade
