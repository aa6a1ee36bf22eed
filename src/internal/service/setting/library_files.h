// Whether a file found in a library by its name may be used: a link planted
// in a library folder (a subtitle, a video, a disc folder pointing at the
// server's databases or at system files) would otherwise be catalogued and
// served to everybody who sees the title.
#pragma once

#include <string>

namespace zelk::setting {

// True when `path`, every link resolved, lies inside a folder of a library
// whose folders hold `path` by name (the folder itself counts, for a disc
// folder at a library's top). A path no library holds by name is not a
// library file and is not judged here (true): the server's own files under
// the metadata folder, a file an administrator marked. Checked when a file
// is found and again when it is served, since the link can be swapped in
// between. Reads the library list on each call.
bool LibraryFileInside(const std::string& path);

}  // namespace zelk::setting
