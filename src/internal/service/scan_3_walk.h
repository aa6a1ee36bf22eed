// The folder walk of the scrape bus: what a new or moved folder holds, as
// file events.
#pragma once

#include <functional>
#include <string>

#include "internal/service/model/fnotify.h"

namespace zelk::service {

enum class WalkAction {
  Continue,  // go on (a folder: enter it)
  SkipDir,   // a folder: do not enter it; a file: skip the rest of its folder
  Stop,      // end the whole walk
};

// Walks the tree at `root` (root first) in lexical order, without following
// symbolic links, calling `visit` with each entry's path and whether it is a
// folder. A folder that cannot be read, or an entry whose status cannot be
// read, ends the walk (logged). Answers false when the walk did not finish.
bool WalkSorted(const std::string& root, const std::function<WalkAction(const std::string& path, bool isDir)>& visit);

// Walks `folder` and sends one event per video file ("CREATED") and one per
// Blu-ray folder ("CREATED_BDMV_DIR_SLOW" for the folder holding "BDMV",
// whose tree is not entered); nothing for other files. `send` may wait; when
// it answers false the walk ends.
void WalkDirWithoutZelkTask(const std::string& folder, const std::function<bool(model::FNotifyMsg msg)>& send);

}  // namespace zelk::service
