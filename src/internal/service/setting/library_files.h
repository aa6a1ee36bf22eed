// Whether a file found in a library by its name may be used: a link planted
// in a library folder (a subtitle, a video, a disc folder pointing at the
// server's databases or at system files) would otherwise be catalogued and
// served to everybody who sees the title.
#pragma once

#include <string>

#include "infra/errors/errors.h"
#include "internal/util/opened_file.h"

namespace zelk::setting {

// True when `path`, every link resolved, lies inside a folder of a library
// whose folders hold `path` by name (the folder itself counts, for a disc
// folder at a library's top). A path no library holds by name is not a
// library file and is not judged here (true): the server's own files under
// the metadata folder, a file an administrator marked. Checked when a file
// is found and again when it is served, since the link can be swapped in
// between. Reads the library list on each call.
bool LibraryFileInside(const std::string& path);

// Whether the folder above `dir` lies in a library folder that holds `dir`:
// false at a library's top, so nothing beside the library is read for it.
// A folder no library holds is not judged here (true).
bool ParentInLibrary(const std::string& dir);

// `path` opened for reading when what was opened is a regular file that
// LibraryFileInside's rule accepts, judged by the descriptor's real path, so
// a link swapped in after any earlier check cannot redirect the read. Every
// byte served or parsed must come from the answer. Errors say why.
Expected<util::OpenedFile> OpenLibraryFile(const std::string& path);

}  // namespace zelk::setting
