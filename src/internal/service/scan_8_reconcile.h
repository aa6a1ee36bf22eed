// The folder monitor's reconcile of a folder that appeared (a volume mounted,
// a folder moved in from outside the libraries): the catalogue below it is
// brought in line with the disk through the ordinary file events.
#pragma once

#include <functional>
#include <string>

#include "internal/service/model/fnotify.h"

namespace zelk::service {

// Hands to `send` a REMOVED event for every catalogued path below `folder`
// that is gone and a CREATED event for every video file below it that the
// catalogue lacks; stops at the first `send` answering false. Nothing when
// the folder cannot be listed (an unmounted volume is not an emptied one).
void ReconcileFolder(const std::string& folder, const std::function<bool(model::FNotifyMsg)>& send);

// Whether `found`, a video file below a folder that appeared, is the file the
// catalogue holds at `movedOut`, whose move-out the folder monitor saw: the
// same name, and the size and modification time of a media row there (a
// move keeps both).
bool MovedOutFileFound(const std::string& movedOut, const std::string& found);

// Whether `found`, a folder below a folder that appeared, is the folder the
// catalogue holds at `movedOut`, whose move-out the folder monitor saw: the
// same name, and every media row below `movedOut` (at least one) stands at
// the same place below `found` with its size and modification time (a disc
// folder's as its row keeps them). The rows are read once, by prefix.
bool MovedOutFolderFound(const std::string& movedOut, const std::string& found);

}  // namespace zelk::service
