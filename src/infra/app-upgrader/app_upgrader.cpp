/*
 * Runs versioned upgrade steps: AppendTask files them in an ordered map, and Run walks that map,
 * asking the getter for the version before each key and handing the key to the setter after its
 * steps. VersionBefore both sorts the map and decides which keys are pending, so filing and
 * running follow one order.
 */
#include "infra/app-upgrader/app_upgrader.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "infra/zlog/zlog.h"

namespace zelk::app_upgrader {
namespace {

bool IsDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps the last digit, so "000" becomes "0" and not an empty text.
std::string_view StripZeros(std::string_view s) {
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  return s;
}

// Empty first, then decimal keys by value, then any other text.
int Rank(std::string_view s) { return s.empty() ? 0 : IsDecimal(s) ? 1 : 2; }

std::string_view KindOf(const Task& task) {
  if (dynamic_cast<const SqlTask*>(&task) != nullptr) return "sql";
  if (dynamic_cast<const FunctionTask*>(&task) != nullptr) return "func";
  return "unknown";
}

}  // namespace

bool VersionBefore(std::string_view a, std::string_view b) {
  const int ra = Rank(a);
  const int rb = Rank(b);
  if (ra != rb) return ra < rb;
  if (ra == 1) {
    // Compared by value without converting, so any number of digits works.
    a = StripZeros(a);
    b = StripZeros(b);
    // With leading zeros gone, the longer number is the larger: "9" against "10" compares sizes 1
    // and 2.
    if (a.size() != b.size()) return a.size() < b.size();
  }
  return a < b;
}

Status SqlTask::Execute() {
  std::ifstream in(FilePath, std::ios::binary);
  if (!in) return Fail("open sql file " + FilePath + " failed");
  std::stringstream script;
  script << in.rdbuf();
  if (!DB) return Fail("no database for sql file " + FilePath);
  return DB(script.str());
}

void UpgradeTemplate::AppendTask(const std::string& version, std::vector<std::shared_ptr<Task>> steps) {
  // Creates the list even when `steps` is empty; Run then still stores that version.
  auto& list = tasks_[version];
  for (auto& step : steps) list.push_back(std::move(step));
}

Status UpgradeTemplate::Run() {
  for (const auto& [version, steps] : tasks_) {
    // Read again for every key, so a version just stored counts.
    auto current = getter_();
    if (!current) return std::unexpected(current.error());
    // An equal version is skipped too, since neither comes before the other.
    if (!VersionBefore(*current, version)) {
      zlog::Info("ignore version {}", version);
      continue;
    }
    zlog::Info("upgrading version {} -> {}", *current, version);
    for (const auto& step : steps) {
      zlog::Info("executing task, type: {}", step ? KindOf(*step) : "unknown");
      // A null step is logged and passed over; it does not fail the run.
      if (!step) continue;
      if (auto done = step->Execute(); !done) return done;
    }
    if (auto stored = setter_(version); !stored) return stored;
    zlog::Info("upgrade version {} -> {} completed", *current, version);
  }
  return {};
}

}  // namespace zelk::app_upgrader
