/*
 * Answers questions about paths, mostly by working on their text. CleanPath brings a path to one
 * normal form and WithinCleaned compares two such forms; the ancestry tests and JoinInside rest on
 * that pair. The file-kind tests cut off the extension with Ext and look it up in constant tables.
 * RealPathInside resolves links on disk first and then hands both results to the same lexical
 * test.
 */
#include "internal/util/paths.h"
#include "internal/util/subtitle_files.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_set>

#include "infra/textx/textx.h"
#include "infra/zlog/zlog.h"

namespace zelk::util {

namespace {

constexpr std::array<std::string_view, 27> kVideoExtensions = {
    ".mp4",  ".avi", ".mkv", ".mov",  ".wmv",  ".flv", ".iso",    ".webm", ".wm",
    ".wmv",  ".3gp", ".asf", ".bdmv", ".divx", ".vob", ".dvr-ms", ".m2ts", ".m4v",
    ".mpeg", ".mpg", ".mts", ".mxf",  ".ogv",  ".ts",  ".rmvb",   ".rm",   ".qt",
};
constexpr std::array<std::string_view, 4> kImageExtensions = {".jpg", ".jpeg", ".png", ".webp"};
// No leading dot here, unlike the two tables above: IsSubtitleFile strips the dot before
// comparing, and IsSubtitleFileExt matches only a lower-case extension given without one.
constexpr std::array<std::string_view, 7> kSubtitleExtensions = {"srt", "vtt", "sup", "sub", "ass", "ssa", "idx"};

// Simple per-character upper-casing of UTF-8 text; invalid bytes are kept.
std::string ToUpper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // Moves i past one character or one ill-formed sequence, so the loop always advances; c is
    // negative for the latter, whose bytes are then copied from start.
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    // One code point maps to one code point, so "ß" stays as it is. The byte length may still
    // change, which is why the result is built in a new string.
    UChar32 up = u_toupper(c);
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len, up);  // buf holds any code point
    out.append(buf, static_cast<std::size_t>(len));
  }
  return out;
}

// The patterns hold capitals only, so they must be given upper-cased names. They are built once,
// on the first call, and never freed, so they stay usable until the process ends.
const std::array<const RE2*, 5>& EpisodePatterns() {
  static const std::array<const RE2*, 5> patterns = {
      new RE2(R"(S(\d{1,2})E(\d{1,2}))"), new RE2(R"(E(\d{1,2}))"),          new RE2(R"(EP\s?(\d{1,2}))"),
      new RE2(R"(EPISODE\s?(\d{1,2}))"),  new RE2(R"((\d{1,2})X(\d{1,2}))"),
  };
  return patterns;
}

// Whether cleaned `path` is cleaned `dir` or below it.
bool WithinCleaned(const std::string& path, const std::string& dir) {
  // "/" already ends in the separator; the general test below would look for a second one at index
  // 1 and refuse "/x".
  if (dir == "/") return path.starts_with('/');
  // The size check guards the index. For "/films2" and "/films" the character at index 6 is "2",
  // not "/", so a shared prefix alone is not enough.
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

}  // namespace

std::span<const std::string_view> VideoExtensions() {
  return kVideoExtensions;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels a name but not a ".." that was kept: "../../x" stays whole. At the root there
      // is nothing to cancel, so it is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Returns a view into the argument, which must outlive it. A name ending in a dot gives ".".
std::string_view Ext(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::string_view Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    zlog::Error("file stat err : stat {}: {}", path, std::strerror(errno));
    return false;
  }
  return S_ISDIR(st.st_mode);
}

bool IsVideoFile(std::string_view path) {
  std::string_view ext = Ext(path);
  if (ext.empty()) return false;
  return std::ranges::any_of(kVideoExtensions,
                             [&](std::string_view v) { return textx::EqualsIgnoreAsciiCase(v, ext); });
}

bool IsSubtitleFileExt(std::string_view ext) {
  return std::ranges::find(kSubtitleExtensions, ext) != kSubtitleExtensions.end();
}

bool IsSubtitleFile(std::string_view path) {
  std::string_view ext = Ext(path);
  // Covers both no extension and a lone "."; substr(1) on an empty view would throw.
  if (ext.size() < 2) return false;
  return std::ranges::any_of(kSubtitleExtensions,
                             [&](std::string_view v) { return textx::EqualsIgnoreAsciiCase(v, ext.substr(1)); });
}

bool IsImageFile(std::string_view path) {
  std::string_view ext = Ext(path);
  if (ext.empty()) return false;
  return std::ranges::any_of(kImageExtensions,
                             [&](std::string_view v) { return textx::EqualsIgnoreAsciiCase(v, ext); });
}

std::string GetFileNameWithoutExt(std::string_view path) {
  std::string_view base = Base(path);
  // The extension is taken from the base, not from the path: for "/a/b.mkv/" Ext would stop at the
  // final "/" and find none.
  base.remove_suffix(Ext(base).size());
  return std::string(base);
}

bool IsSimilarSubtitleFilename(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  const std::string upperA = ToUpper(a);
  const std::string upperB = ToUpper(b);
  for (const RE2* pattern : EpisodePatterns()) {
    // Fresh copies for each pattern, so removals do not add up. "A.S01E01.SRT" and "A.S02E05.SRT"
    // both become "A..SRT" under the first pattern, so a differing season counts as similar too.
    std::string x = upperA;
    std::string y = upperB;
    RE2::GlobalReplace(&x, *pattern, "");
    RE2::GlobalReplace(&y, *pattern, "");
    if (x == y) return true;
  }
  return false;
}

bool IsSubdirectoryOf(std::string_view path, std::string_view parent) {
  // CleanPath turns "" into ".", so without this test an empty path would count as inside ".".
  if (path.empty() || parent.empty()) return false;
  return WithinCleaned(CleanPath(path), CleanPath(parent));
}

bool IsParent(std::string_view parent, std::string_view child) {
  return IsSubdirectoryOf(child, parent);
}

bool IsHiddenBelow(std::string_view folder, std::string_view path) {
  if (!IsParent(folder, path)) return false;
  const std::string base = CleanPath(folder);
  const std::string full = CleanPath(path);
  // IsParent has shown that base is a prefix of full, so the cut is in range. The rest starts with
  // "/" except below the root, where "/.a/b" leaves ".a/b"; the loop takes both forms.
  std::string_view rest = std::string_view(full).substr(base.size());
  while (!rest.empty()) {
    const std::size_t from = rest.find_first_not_of('/');
    if (from == std::string_view::npos) break;
    rest.remove_prefix(from);
    if (rest.front() == '.') return true;
    const std::size_t end = rest.find('/');
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return false;
}

std::pair<std::string, std::string> GetFileDirAndName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  // The slash stays with the directory part, so "/b.mkv" gives "/"; an empty part would be cleaned
  // to ".".
  return {CleanPath(path.substr(0, slash + 1)), std::string(path.substr(slash + 1))};
}

std::vector<std::string> FilterTopLevelPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> sorted = paths;
  // A prefix sorts before anything longer that begins with it, so "/a" is already in the set when
  // "/a/x" is looked up.
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> kept;
  std::unordered_set<std::string> earlier;  // cleaned forms of the paths already seen
  for (const std::string& path : sorted) {
    bool hidden = false;
    // The path begins with C + "/" exactly when some "/" of it follows the prefix C.
    for (std::size_t i = path.find('/', 1); i != std::string::npos && !hidden; i = path.find('/', i + 1)) {
      hidden = earlier.contains(path.substr(0, i));
    }
    // Must follow the lookup: "/a/" is stored as "/a", which is also its own prefix, and it would
    // otherwise hide itself.
    earlier.insert(CleanPath(path));
    if (!hidden) kept.push_back(path);
  }
  return kept;
}

std::string RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

bool RealPathInside(const std::string& folder, const std::string& path, bool orSame) {
  namespace fs = std::filesystem;
  if (folder.empty() || path.empty()) return false;
  std::error_code ec;
  const std::string realFolder = fs::weakly_canonical(CleanPath(folder), ec).string();
  // A path that cannot be resolved counts as not inside.
  if (ec) return false;
  const std::string realPath = fs::weakly_canonical(CleanPath(path), ec).string();
  if (ec) return false;
  return (orSame || realPath != realFolder) && IsSubdirectoryOf(realPath, realFolder);
}

std::string JoinInside(std::string_view dir, std::string_view name) {
  if (dir.empty() || name.find('\0') != std::string_view::npos || dir.find('\0') != std::string_view::npos) return {};
  std::string cleanDir = CleanPath(dir);
  // A leading "/" in the name only doubles the separator, so "/x" lands below dir.
  std::string joined = CleanPath(std::string(dir) + "/" + std::string(name));
  // WithinCleaned accepts equality, so names such as "." or "x/.." that lead back to dir itself
  // are refused separately. Links are not followed here; RealPathInside does that.
  if (joined == cleanDir || !WithinCleaned(joined, cleanDir)) return {};
  return joined;
}

}  // namespace zelk::util
