// Directory helpers for the NAS volumes.
#pragma once

#include <string>
#include <string_view>

#include "infra/errors/errors.h"

namespace zelk::util {

// True when the path's status cannot be read for any reason (links followed).
bool PathNotExist(const std::string& path);

// The volume root a path lies on ("/vol1/" for "/vol1/media/x"), or empty.
std::string VolumeRoot(std::string_view path);

// Makes `dir` (mode 0700, missing parents 0700) unless it exists. A path on a
// NAS volume whose volume is missing fails with "vol dir <root> not exist":
// volumes are never created.
Status CheckAndMkdir(const std::string& dir);

}  // namespace zelk::util
