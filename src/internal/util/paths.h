// Path tests and names: which files are videos or images, names without
// extensions, similar subtitle names, and lexical checks of path ancestry.
//
// Everything here is lexical (no file-system access) except IsDir, RealPath
// and RealPathInside. Checks of
// the form "is this path inside that folder" clean both paths first and
// compare whole path elements, so "/vol1/lib/../../etc" is not inside
// "/vol1/lib" and "/a/bc" is not inside "/a/b". All functions are thread-safe.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::util {

// The recognised video extensions as listed, ".wmv" twice (26 distinct).
std::span<const std::string_view> VideoExtensions();

// Lexically cleaned path: doubled and trailing "/", "." elements and ".."
// elements that follow a name removed; ".." at the root dropped; "" -> ".".
std::string CleanPath(std::string_view path);

// The extension of the last path element, with its dot; empty when none.
std::string_view Ext(std::string_view path);
// The last path element (trailing "/" ignored); "." for "", "/" for "/".
std::string_view Base(std::string_view path);

// Whether the path (links followed) is a directory. When its status cannot be
// read, logs "file stat err : <error>" and answers false.
bool IsDir(const std::string& path);

// The absolute path with every link, "." and ".." resolved (realpath(3));
// empty when the path or a folder on it does not exist or cannot be read.
std::string RealPath(const std::string& path);

// True when `path` (which need not exist) stays inside `folder` once both are
// cleaned and the existing parts of both are resolved through their symbolic
// links: strictly inside, or also the folder itself when `orSame`. The one
// test of every file served or read because of its place in a folder.
bool RealPathInside(const std::string& folder, const std::string& path, bool orSame = false);

// Whether the extension equals a video extension, ignoring case.
bool IsVideoFile(std::string_view path);
// Whether the lower-cased extension is an image extension.
bool IsImageFile(std::string_view path);
// The last element without its extension ("/a/b.c.mkv" -> "b.c", "/a/.hidden" -> "").
std::string GetFileNameWithoutExt(std::string_view path);

// Whether two subtitle names differ only by an episode number: for each
// episode pattern on its own, its matches are removed from both upper-cased
// names; similar as soon as the results are equal. Empty names are never
// similar; identical names are.
bool IsSimilarSubtitleFilename(std::string_view a, std::string_view b);

// Whether the cleaned `path` equals the cleaned `parent` or lies below it.
// A parent "/" holds every absolute path. Empty texts hold nothing and are
// inside nothing.
bool IsSubdirectoryOf(std::string_view path, std::string_view parent);
// The same test with the arguments the other way round.
bool IsParent(std::string_view parent, std::string_view child);

// Whether `path` lies below `folder` (both cleaned) with a name below it that
// begins with "." (a hidden file or folder, or something inside one). Names
// in `folder` itself do not count: "/vol1/.media/Films/a.mkv" is not hidden
// below "/vol1/.media/Films".
bool IsHiddenBelow(std::string_view folder, std::string_view path);

// (cleaned directory part, last element): "/a/b.mkv" -> ("/a", "b.mkv"),
// "b.mkv" -> (".", "b.mkv"), "/a/b/" -> ("/a/b", "").
std::pair<std::string, std::string> GetFileDirAndName(std::string_view path);

// The paths of the list that no other member contains, in byte order. A path
// is dropped when an earlier member P of the sorted list is such that the path
// begins with cleaned P followed by "/". A member "/" hides nothing; repeated
// paths are all kept. The given list is not changed.
std::vector<std::string> FilterTopLevelPaths(const std::vector<std::string>& paths);

// `name` placed below `dir`: the cleaned join, or "" when the result would not
// lie strictly inside the cleaned `dir` (".." escapes, an empty or "." name,
// a NUL byte). Use it wherever a name from outside is joined to a folder.
std::string JoinInside(std::string_view dir, std::string_view name);

}  // namespace zelk::util
