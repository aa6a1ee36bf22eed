// Progress-thumbnail folders: the media service writes the seek-bar frames of
// a media file into "<meta dir>/progress_thumb/<hash dir>", the hash dir
// named by the media row. The API serves from the folder; the scan and the
// API delete it with its last media file.
//
// Thread-safe: clean-ups of one folder run one at a time.
#pragma once

#include <string>

#include "infra/errors/errors.h"

namespace zelk::progress_thumb {

// The folder's full path. An empty name is the error "outputHashDir is
// empty"; a name that would lead outside the progress-thumbnail folder is
// refused as well.
Expected<std::string> GetFullDir(const std::string& hashDir);

// Whether the media row of the caller, which names the folder, is still
// stored when the folder is cleaned.
enum class OwnRow : bool { Stored, Deleted };

// Deletes the folder's thumbnail files ("duration", ".done", "*.webp") and
// then the folder when it is empty, unless another media row still names it.
// Failures are logged.
void CleanDir(const std::string& hashDir, OwnRow own = OwnRow::Stored);

}  // namespace zelk::progress_thumb
