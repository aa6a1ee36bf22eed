// Subtitle files by their names: the extensions a subtitle file beside a
// video may have.
#pragma once

#include <string_view>

namespace zelk::util {

// Whether the extension (lower case, without its dot) is a subtitle file's.
bool IsSubtitleFileExt(std::string_view ext);
// Whether the path's extension is a subtitle file's, ignoring case.
bool IsSubtitleFile(std::string_view path);

}  // namespace zelk::util
