// Versioned upgrade steps. The user files steps under version keys and hands
// in a way to read and store the current version; Run performs, in version
// order, the steps of every key newer than the stored version and stores each
// key as soon as its steps have succeeded.
//
// Keys compare as numbers when they are decimal ("9" before "10"); an empty
// version comes before every key and other texts come after the decimal ones,
// in byte order. A failed run leaves the version at the last key that
// completed; the next run starts again with the first step of the failed key,
// so steps must be safe to repeat. Nothing is rolled back.
//
// Not thread-safe: Run is called once, at start-up, before the database is used.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/errors/errors.h"

namespace zelk::app_upgrader {

// One upgrade step.
class Task {
 public:
  virtual ~Task() = default;
  virtual Status Execute() = 0;
};

// A step made of a function.
class FunctionTask final : public Task {
 public:
  explicit FunctionTask(std::function<Status()> func) : Func(std::move(func)) {}
  Status Execute() override { return Func(); }
  std::function<Status()> Func;
};

// A step that runs the SQL script at FilePath through DB (which executes one
// script and answers its error).
class SqlTask final : public Task {
 public:
  SqlTask(std::string filePath, std::function<Status(std::string_view script)> db)
      : FilePath(std::move(filePath)), DB(std::move(db)) {}
  Status Execute() override;
  std::string FilePath;
  std::function<Status(std::string_view script)> DB;
};

// True when version `a` comes before version `b`.
bool VersionBefore(std::string_view a, std::string_view b);

class UpgradeTemplate {
 public:
  using VersionGetter = std::function<Expected<std::string>()>;
  using VersionSetter = std::function<Status(const std::string&)>;

  UpgradeTemplate(VersionGetter getter, VersionSetter setter)
      : getter_(std::move(getter)), setter_(std::move(setter)) {}

  // Appends `steps`, in order, to the list of `version`.
  void AppendTask(const std::string& version, std::vector<std::shared_ptr<Task>> steps);

  // Runs the pending versions; the first error of the getter, a step or the
  // setter ends the run and is returned unchanged.
  Status Run();

 private:
  struct KeyOrder {
    bool operator()(const std::string& a, const std::string& b) const { return VersionBefore(a, b); }
  };
  VersionGetter getter_;
  VersionSetter setter_;
  // Keys equal as numbers ("05", "5") share one list.
  std::map<std::string, std::vector<std::shared_ptr<Task>>, KeyOrder> tasks_;
};

// An upgrade template with no steps.
inline UpgradeTemplate NewUpgradeInstance(UpgradeTemplate::VersionGetter getter,
                                          UpgradeTemplate::VersionSetter setter) {
  return UpgradeTemplate(std::move(getter), std::move(setter));
}

}  // namespace zelk::app_upgrader
