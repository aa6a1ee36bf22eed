// Creating files and directories with chosen modes, and narrowing the
// permissions of a directory tree.
//
// Nothing here holds a lock: two callers creating the same path at once may
// both see it absent. Creating a directory that exists already (or that
// another thread creates at the same moment) succeeds, like `mkdir -p`.
#pragma once

#include <sys/types.h>

#include <functional>
#include <stop_token>
#include <string>

#include "infra/errors/errors.h"

namespace zelk::filex {

enum TargetExistsAction : int {
  TargetExistsRemove = 0,  // remove the target (a directory with all it holds), then create
  TargetExistsRename = 1,  // create under the name OnTargetRename gives
  TargetExistsSkip = 2,    // create nothing and report success
  // any other value: go on with the same path
};

using OnTargetExistsFunc = std::function<int(const std::string& path)>;
using TargetExistsRenameFunc = std::function<Expected<std::string>(const std::string& path)>;
using OnEntryRenameSuccessFunc = std::function<void(const std::string& oldPath, const std::string& newPath)>;

struct CreateOptions {
  mode_t FPerm = 0;                       // 0 means 0644
  mode_t DPerm = 0;                       // 0 means 0755
  OnTargetExistsFunc OnTargetExists;      // empty: rename every existing target
  TargetExistsRenameFunc OnTargetRename;  // empty: numbered siblings, 50 attempts
  bool AutoCreateParent = false;
  mode_t ParentPerm = 0;  // 0 means 0755 when AutoCreateParent is set
};

// The complete default record: 0644, 0755, rename on conflict, parents created.
CreateOptions DefaultCreateOptions();

// Creates an empty file (an existing file at the chosen target is opened,
// not truncated). A missing parent without AutoCreateParent is success with
// nothing created.
Status CreateFile(const std::string& path, CreateOptions options);
// Creates one directory.
Status CreateDir(const std::string& path, CreateOptions options);

// True when the path's status can be read (links followed); false without
// error when it does not exist.
Expected<bool> PathExists(const std::string& path);

// "name_1", "name_2", ... up to `attempts`: the first that does not exist.
TargetExistsRenameFunc LoopUntilNoConflictTargetRename(int attempts, OnEntryRenameSuccessFunc onSuccess = {});
TargetExistsRenameFunc LoopUntilNoConflictEntryRename(int attempts, OnEntryRenameSuccessFunc onSuccess = {});
// The path followed by `suffix`, unchecked.
TargetExistsRenameFunc PlusSuffixEntryRename(std::string suffix, OnEntryRenameSuccessFunc onSuccess = {});

struct RemovePermOptions {
  int Concurrency = 0;      // 1: serial; above 1: that many workers; 0: the process's processor limit
  std::stop_token Context;  // stops the work when stop is requested
  // Per failed entry: true goes on, false stops. Empty: stop at the first failure.
  std::function<bool(const std::string& path, const Error& error)> OnError;
};

// Leaves only the owner's permission bits (mode & 0700) on the root and on
// every entry below it. Symbolic links are neither followed nor changed.
Status RemoveGroupOthersPermissionsWithOptions(const std::string& root, const RemovePermOptions* options = nullptr);

}  // namespace zelk::filex
