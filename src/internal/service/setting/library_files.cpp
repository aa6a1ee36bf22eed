#include "internal/service/setting/library_files.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

#include "infra/zlog/zlog.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/file/file.h"
#include "internal/storage/item.h"
#include "internal/storage/library.h"
#include "internal/storage/storage.h"
#include "internal/util/opened_file.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::setting {

namespace {

// Whether the real path `real` lies in the folder, every link of the folder
// resolved; `real` is taken as it stands.
bool RealInside(const std::string& folder, const std::string& real) {
  const std::string realFolder = util::RealPath(util::CleanPath(folder));
  return !realFolder.empty() && util::IsSubdirectoryOf(real, realFolder);
}

// The folders of every library that holds the cleaned path `cleaned` by
// name; empty when none does. Reads the library list.
std::vector<std::string> HoldingFolders(const std::string& cleaned) {
  storage::SqlLimitReq columns;
  columns.Columns = {"guid", "path"};
  std::vector<std::string> out;
  for (const storage::Item& library : storage::GetALlMediaDB(&columns)) {
    std::vector<std::string> folders = util::SplitLibraryFolders(library.Path);
    bool holds = false;
    for (const std::string& folder : folders) holds = holds || util::IsSubdirectoryOf(cleaned, folder);
    // Any folder of the library will do: one folder's link into another
    // folder of the same library stays in the library.
    if (holds) out.insert(out.end(), std::make_move_iterator(folders.begin()), std::make_move_iterator(folders.end()));
  }
  return out;
}

// Whether `path`, whose real path is `real` (empty: resolved here from the
// path), lies inside a library that holds it by name; a path no library
// holds by name is not judged (true).
bool HeldPathInside(const std::string& path, const std::string& real) {
  if (path.empty()) return false;
  // Without a catalogue there are no libraries to hold the path.
  if (!storage::IsOpen()) return true;
  const std::string cleaned = util::CleanPath(path);
  const std::vector<std::string> folders = HoldingFolders(cleaned);
  if (folders.empty()) return true;
  for (const std::string& folder : folders) {
    if (real.empty() ? util::RealPathInside(folder, cleaned, true) : RealInside(folder, real)) return true;
  }
  zlog::Warn("{} leads out of its library: not used", path);
  return false;
}

// What a disc player reads of the folder that holds a disc; the folder's
// other entries (extras, posters, NFO files) are not part of the disc. The
// walk rests on the media service reading nothing else of the folder.
constexpr std::array<std::string_view, 3> kDiscFolders = {"BDMV", "CERTIFICATE", "AACS"};

// The walk of a disc handed over: every entry of its disc folders, links
// followed, must resolve inside one of `realFolders`. The reason for a
// refusal, or empty.
std::string HandOverTreeRefusal(const std::string& realRoot, const std::vector<std::string>& realFolders) {
  namespace fs = std::filesystem;
  const auto inside = [&realFolders](const std::string& real) {
    return std::ranges::any_of(realFolders,
                               [&real](const std::string& folder) { return util::IsSubdirectoryOf(real, folder); });
  };
  struct Pending {
    fs::path dir;
    int depth;
  };
  std::vector<Pending> pending;
  std::size_t entries = 0;
  // One entry `depth` levels below the root, whose own status is `own`.
  const auto judge = [&](const fs::path& path, const fs::file_status& own, int depth) -> std::string_view {
    if (depth > kHandOverMaxDepth) return "it is deeper than the walk goes";
    if (++entries > kHandOverMaxEntries) return "it holds more than the walk reads";
    bool isDir = fs::is_directory(own);
    if (fs::is_symlink(own)) {
      // What the media service would read through the link.
      const std::string real = util::RealPath(path.string());
      if (real.empty()) return "a link in it leads nowhere";
      if (!inside(real)) return "a link in it leads out of its library";
      std::error_code ec;
      isDir = fs::is_directory(real, ec);
    }
    if (isDir) pending.push_back({path, depth});
    return {};
  };
  for (const std::string_view name : kDiscFolders) {
    const fs::path top = fs::path(realRoot) / name;
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(top, ec);
    if (own.type() == fs::file_type::not_found) continue;
    if (ec) return "an entry in it cannot be read";
    if (const std::string_view why = judge(top, own, 1); !why.empty()) return std::string(why);
  }
  while (!pending.empty()) {
    const Pending at = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(at.dir, fs::directory_options::none, ec);
    if (ec) return "a folder in it cannot be read";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::file_status own = it->symlink_status(ec);
      if (ec) return "an entry in it cannot be read";
      if (const std::string_view why = judge(it->path(), own, at.depth + 1); !why.empty()) return std::string(why);
    }
    if (ec) return "a folder in it cannot be read";
  }
  return {};
}

}  // namespace

bool LibraryFileInside(const std::string& path) {
  return HeldPathInside(path, {});
}

bool ParentInLibrary(const std::string& dir) {
  if (dir.empty()) return false;
  if (!storage::IsOpen()) return true;
  const std::string cleaned = util::CleanPath(dir);
  const std::string parent = util::GetFileDirAndName(cleaned).first;
  storage::SqlLimitReq columns;
  columns.Columns = {"guid", "path"};
  bool held = false;
  for (const storage::Item& library : storage::GetALlMediaDB(&columns)) {
    for (const std::string& folder : util::SplitLibraryFolders(library.Path)) {
      if (!util::IsSubdirectoryOf(cleaned, folder)) continue;
      held = true;
      if (util::CleanPath(folder) != cleaned && util::IsSubdirectoryOf(parent, folder)) return true;
    }
  }
  return !held;
}

Expected<util::OpenedFile> OpenLibraryFile(const std::string& path) {
  return util::OpenRegularFile(path, [&path](const std::string& real) { return HeldPathInside(path, real); });
}

Expected<std::string> JudgeHandOver(const std::string& path, HandOverGrant grant) {
  const auto refuse = [&path](std::string_view why) {
    zlog::Warn("{} not handed to the media service: {}", path, why);
    return Fail(zelkerror::AuthPermissionError);
  };
  if (path.empty()) return refuse("no path");
  if (grant == HandOverGrant::Asked) {
    if (auto s = file::CheckPathReadWithCache(path); !s) return std::unexpected(s.error());
  }
  if (!storage::IsOpen()) return refuse("no library holds it");
  const std::string cleaned = util::CleanPath(path);
  std::vector<std::string> realFolders;
  for (const std::string& folder : HoldingFolders(cleaned)) {
    if (std::string real = util::RealPath(util::CleanPath(folder)); !real.empty())
      realFolders.push_back(std::move(real));
  }
  if (realFolders.empty()) return refuse("no library holds it");
  const std::string real = util::RealPath(cleaned);
  if (real.empty()) {
    // Missing or unreadable leads nowhere, not out: callers may treat it as
    // the media service failing to read it.
    zlog::Warn("{} not handed to the media service: it cannot be resolved", path);
    return Fail(zelkerror::FileNotExist);
  }
  if (!std::ranges::any_of(realFolders,
                           [&real](const std::string& folder) { return util::IsSubdirectoryOf(real, folder); })) {
    return refuse("it leads out of its library");
  }
  std::error_code ec;
  if (std::filesystem::is_directory(real, ec)) {
    if (std::string why = HandOverTreeRefusal(real, realFolders); !why.empty()) return refuse(why);
  }
  return real;
}

}  // namespace zelk::setting
