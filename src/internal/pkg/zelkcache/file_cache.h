// Directory listings and path marks kept in the process cache.
#pragma once

#include <string>
#include <vector>

namespace zelk::zelkcache {

// Names (not paths) of every entry of `dir`, files and folders alike, in byte
// order. A listing is kept for 60 s, so it may be that old. A directory that
// cannot be read gives an empty list, logged and not kept.
std::vector<std::string> ReadDirGetFileNames(const std::string& dir);

// True while the path's readable mark (set for 180 s) is present.
bool PathCanRead(const std::string& path);
void SetPathCanRead(const std::string& path);

// True when a thumbnail was asked for under `key` within the last 600 s;
// otherwise marks the key and answers false. Two callers at once never both
// get false.
bool HaveRequestThumbRecently(const std::string& key);

}  // namespace zelk::zelkcache
