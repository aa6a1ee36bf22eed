#include "internal/service/setting/library_files.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/zlog/zlog.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/storage/item.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/library.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/util/opened_file.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::setting {

namespace {

// One library's pins: stored folder (cleaned) -> its real path.
using Pins = std::map<std::string, std::string>;

std::string PinKey(const std::string& guid) {
  return "library_real_path:" + guid;
}

Pins ReadPins(const std::string& guid) {
  Pins pins;
  const auto row = storage::GetSysMetadata(PinKey(guid));
  if (!row) return pins;
  const auto stored = nlohmann::json::parse(row->Value, nullptr, false);
  if (!stored.is_object()) {
    zlog::Error("library {} folder pins unreadable, pinning them afresh", guid);
    return pins;
  }
  for (const auto& [folder, real] : stored.items()) {
    if (real.is_string()) pins[folder] = real.get<std::string>();
  }
  return pins;
}

Status SavePinRow(storage::SysMetadata row) {
  return storage::SaveSysMetadata(std::move(row));
}

// Serialises the writes of pins (and the first read into the cache), so a
// first meeting and a save never write over each other.
std::mutex& PinWrites() {
  static std::mutex mu;
  return mu;
}

// Writes the pins with `write` and caches them. Under PinWrites.
Status StorePins(const std::string& guid, const Pins& pins, const PinRowWrite& write) {
  nlohmann::json value = nlohmann::json::object();
  for (const auto& [folder, real] : pins) value[folder] = real;
  const Status s = write({.Key = PinKey(guid), .Value = value.dump(), .Private = 1});
  // The cache follows the row; a failed write is read again next time.
  if (s) {
    zelkcache::Set(PinKey(guid), pins, zelkcache::kNoExpiry);
  } else {
    zelkcache::Delete(PinKey(guid));
  }
  return s;
}

// The pin of `folder` (cleaned), from the cache or the row; empty without one.
std::string StoredPin(const std::string& guid, const std::string& folder) {
  const std::string key = PinKey(guid);
  const auto find = [&folder](const Pins& pins) {
    const auto at = pins.find(folder);
    return at == pins.end() ? std::string() : at->second;
  };
  if (auto cached = zelkcache::Read<Pins>(key, find)) return *cached;
  std::lock_guard lock(PinWrites());
  if (auto cached = zelkcache::Read<Pins>(key, find)) return *cached;
  Pins pins = ReadPins(guid);
  std::string pin = find(pins);
  zelkcache::Set(key, std::move(pins), zelkcache::kNoExpiry);
  return pin;
}

// Pins `folder` (cleaned) at `real` unless a pin was written meanwhile; the
// pin that holds.
std::string PinFirstMet(const std::string& guid, const std::string& folder, const std::string& real) {
  std::lock_guard lock(PinWrites());
  Pins pins = ReadPins(guid);
  if (auto at = pins.find(folder); at != pins.end()) return at->second;
  pins[folder] = real;
  if (auto s = StorePins(guid, pins, SavePinRow); !s)
    zlog::Error("library {} folder {} not pinned: {}", guid, folder, s.error().Text());
  return real;
}

void WarnMoved(const std::string& guid, const std::string& folder, const std::string& pin, const std::string& now) {
  if (!zelkcache::Add("library_real_path_warned:" + guid + ":" + pin + ":" + now, true, zelkcache::kNoExpiry)) return;
  const auto library = storage::GetItem(guid);
  zlog::Warn(
      "library \"{}\" folder {} was {} when the library was saved and leads to {} now: nothing of it is used until "
      "the library is saved again, which accepts the new place",
      library ? library->Title : guid, folder, pin, now);
}

// The real folders, each where it was pinned, of every library that holds
// the cleaned path `cleaned` by name; none when no library does. A refused
// folder is left out, so a path only it holds is refused. Reads the library
// list.
std::optional<std::vector<std::string>> HoldingFolders(const std::string& cleaned) {
  storage::SqlLimitReq columns;
  columns.Columns = {"guid", "path"};
  std::optional<std::vector<std::string>> out;
  for (const storage::Item& library : storage::GetALlMediaDB(&columns)) {
    const std::vector<std::string> folders = util::SplitLibraryFolders(library.Path);
    bool holds = false;
    for (const std::string& folder : folders) holds = holds || util::IsSubdirectoryOf(cleaned, folder);
    if (!holds) continue;
    if (!out) out.emplace();
    // Any folder of the library will do: one folder's link into another
    // folder of the same library stays in the library.
    for (const std::string& folder : folders) {
      if (std::string real = PinnedLibraryFolder(library.Guid, folder); !real.empty()) out->push_back(std::move(real));
    }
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
  const auto folders = HoldingFolders(cleaned);
  if (!folders) return true;
  std::string resolved = real;
  if (resolved.empty()) {
    // A file about to be written or looked for need not exist yet.
    std::error_code ec;
    resolved = std::filesystem::weakly_canonical(cleaned, ec).string();
    if (ec) resolved.clear();
  }
  if (!resolved.empty() && std::ranges::any_of(*folders, [&resolved](const std::string& folder) {
        return util::IsSubdirectoryOf(resolved, folder);
      })) {
    return true;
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

Status PinLibraryFolders(const std::string& guid, const std::vector<std::string>& folders) {
  return PinLibraryFolders(guid, folders, SavePinRow);
}

Status PinLibraryFolders(const std::string& guid, const std::vector<std::string>& folders, const PinRowWrite& write) {
  std::lock_guard lock(PinWrites());
  const Pins earlier = ReadPins(guid);
  Pins pins;
  for (const std::string& folder : folders) {
    const std::string cleaned = util::CleanPath(folder);
    if (std::string real = util::RealPath(cleaned); !real.empty()) {
      pins[cleaned] = std::move(real);
    } else if (auto at = earlier.find(cleaned); at != earlier.end()) {
      // Not mounted now, say: where it was stays the only place accepted.
      pins[cleaned] = at->second;
    }
  }
  return StorePins(guid, pins, write);
}

void ForgetLibraryFolders(const std::string& guid) {
  std::lock_guard lock(PinWrites());
  if (auto s = storage::DelSysMetadata(PinKey(guid)); !s)
    zlog::Error("library {} folder pins not removed: {}", guid, s.error().Text());
  zelkcache::Delete(PinKey(guid));
}

std::string PinnedLibraryFolder(const std::string& guid, const std::string& folder) {
  const std::string cleaned = util::CleanPath(folder);
  // Resolved afresh every time: the judgement is about where it leads now.
  const std::string now = util::RealPath(cleaned);
  if (now.empty()) return {};
  const std::string pin = StoredPin(guid, cleaned);
  if (pin.empty()) return PinFirstMet(guid, cleaned, now);
  if (pin == now) return pin;
  WarnMoved(guid, cleaned, pin, now);
  return {};
}

bool InRefusedLibraryFolder(const std::string& path) {
  if (path.empty() || !storage::IsOpen()) return false;
  const std::string cleaned = util::CleanPath(path);
  storage::SqlLimitReq columns;
  columns.Columns = {"guid", "path"};
  for (const storage::Item& library : storage::GetALlMediaDB(&columns)) {
    for (const std::string& folder : util::SplitLibraryFolders(library.Path)) {
      if (util::IsSubdirectoryOf(cleaned, folder) && PinnedLibraryFolder(library.Guid, folder).empty()) return true;
    }
  }
  return false;
}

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
      if (util::CleanPath(folder) != cleaned && util::IsSubdirectoryOf(parent, folder) &&
          !PinnedLibraryFolder(library.Guid, folder).empty()) {
        return true;
      }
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
  const auto held = HoldingFolders(cleaned);
  if (!held) return refuse("no library holds it");
  const std::vector<std::string>& realFolders = *held;
  if (realFolders.empty()) return refuse("its library folder is not where the library was saved");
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
