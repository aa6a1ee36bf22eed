#include "internal/service/setting/library_files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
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
#include "internal/service/setting/setting.h"
#include "internal/storage/item.h"
#include "internal/storage/item_library.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/library.h"
#include "internal/storage/media_file.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "internal/util/file.h"
#include "internal/util/opened_file.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::setting {

namespace {

// A folder's pin: its real path, and the mount point it lay at or below
// (empty until the folder was met holding entries).
struct Pin {
  std::string real;
  std::string mount;
};
// One library's pins: stored folder (cleaned) -> its pin.
using Pins = std::map<std::string, Pin>;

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
  // A pin saved before mount points were kept is its real path alone.
  for (const auto& [folder, pin] : stored.items()) {
    if (pin.is_string()) {
      pins[folder] = {.real = pin.get<std::string>(), .mount = {}};
    } else if (pin.is_object() && pin.value("real", nlohmann::json()).is_string()) {
      pins[folder] = {.real = pin.value("real", ""), .mount = pin.value("mount", "")};
    }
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
  for (const auto& [folder, pin] : pins) {
    if (pin.mount.empty()) {
      value[folder] = pin.real;
    } else {
      value[folder] = {{"real", pin.real}, {"mount", pin.mount}};
    }
  }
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
Pin StoredPin(const std::string& guid, const std::string& folder) {
  const std::string key = PinKey(guid);
  const auto find = [&folder](const Pins& pins) {
    const auto at = pins.find(folder);
    return at == pins.end() ? Pin() : at->second;
  };
  if (auto cached = zelkcache::Read<Pins>(key, find)) return *cached;
  std::lock_guard lock(PinWrites());
  if (auto cached = zelkcache::Read<Pins>(key, find)) return *cached;
  Pins pins = ReadPins(guid);
  Pin pin = find(pins);
  zelkcache::Set(key, std::move(pins), zelkcache::kNoExpiry);
  return pin;
}

// Pins `folder` (cleaned) at `real` unless a pin was written meanwhile; the
// real path pinned.
std::string PinFirstMet(const std::string& guid, const std::string& folder, const std::string& real) {
  std::lock_guard lock(PinWrites());
  Pins pins = ReadPins(guid);
  if (auto at = pins.find(folder); at != pins.end()) return at->second.real;
  pins[folder] = {.real = real, .mount = {}};
  if (auto s = StorePins(guid, pins, SavePinRow); !s)
    zlog::Error("library {} folder {} not pinned: {}", guid, folder, s.error().Text());
  return real;
}

// Whether a folder holds an entry a scan would walk (hidden ones it skips).
enum class Holds : std::uint8_t { Entries, Nothing, Unknown };

// A fresh file system holds fsck's "lost+found" at its top and nothing else:
// there it tells nothing of what the folder's volume holds.
Holds WalkableEntries(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::optional<bool> mountPoint;
  const auto atMountPoint = [&] {
    if (!mountPoint) mountPoint = !util::File::Default()->MountPointGone(dir);
    return *mountPoint;
  };
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;
    std::error_code kind;
    if (name == "lost+found" && it->is_directory(kind) && atMountPoint()) continue;
    return Holds::Entries;
  }
  return ec ? Holds::Unknown : Holds::Nothing;
}

// Why folder `folder` (cleaned) of library `guid` may not take the mount
// point it lies at now, or empty: none of the files catalogued below it is
// found there (a volume missing, a stray entry in its mount point), or the
// catalogue cannot be read.
std::string MountPointNotTaken(const std::string& guid, const std::string& folder) {
  switch (LookForCataloguedFiles(guid, folder, {}, util::LookByName)) {
    case CataloguedFiles::None:
    case CataloguedFiles::Found:
      return {};
    case CataloguedFiles::NoneFound:
      return "none of the files catalogued below it is found there";
    case CataloguedFiles::Unread:
      break;
  }
  return "the files catalogued below it cannot be read";
}

// The mount point to keep with the pin of folder `folder` at `real`: the one
// it lies at or below now when it holds entries, unless the one recorded
// (`earlier`'s, none for a folder pinned before mount points were kept) is
// not mounted and `notTaken` says why the one now may not be taken (see
// MountPointNotTaken); an empty folder may be the mount point of a volume
// that is not mounted, so the earlier one stays.
std::string SavedMountPoint(const std::string& guid, const std::string& folder, const std::string& real,
                            const Pin* earlier, const std::string& notTaken) {
  const std::string recorded = earlier != nullptr && earlier->real == real ? earlier->mount : "";
  if (WalkableEntries(real) != Holds::Entries) return recorded;
  const auto files = util::File::Default();
  if ((recorded.empty() || files->MountPointGone(recorded)) && !notTaken.empty()) {
    zlog::Warn("library {} folder {}: {}, so the mount point {} stays", guid, folder, notTaken,
               recorded.empty() ? "(none)" : recorded);
    return recorded;
  }
  std::string mount = files->MountPointOf(real);
  return mount.empty() ? recorded : mount;
}

// Keeps `mount` with the pin of `folder` (cleaned) while it is still at
// `real` and has none.
void RecordMountPoint(const std::string& guid, const std::string& folder, const std::string& real,
                      const std::string& mount) {
  std::lock_guard lock(PinWrites());
  Pins pins = ReadPins(guid);
  const auto at = pins.find(folder);
  if (at == pins.end() || at->second.real != real || !at->second.mount.empty()) return;
  at->second.mount = mount;
  if (auto s = StorePins(guid, pins, SavePinRow); !s)
    zlog::Error("library {} folder {} mount point not kept: {}", guid, folder, s.error().Text());
}

void WarnMoved(const std::string& guid, const std::string& folder, const std::string& pin, const std::string& now) {
  if (!zelkcache::Add("library_real_path_warned:" + guid + ":" + pin + ":" + now, true, zelkcache::kNoExpiry)) return;
  const auto library = storage::GetItem(guid);
  zlog::Warn(
      "library \"{}\" folder {} was {} when the library was saved and leads to {} now: nothing of it is used until "
      "the library is saved again, which accepts the new place",
      library ? library->Title : guid, folder, pin, now);
}

// A library whose folders hold a path by name: all its folders, and those
// that hold the path.
struct HoldingLibrary {
  std::string guid;
  std::vector<std::string> folders;
  std::vector<std::string> holding;
};

// Every library's guid and folders, read from the library rows at most once
// a minute, as the library cache keeps a library, and again whenever a
// library is created, saved or removed (its pins are written or forgotten
// then): the judge runs on every file served.
struct LibraryFolders {
  std::string guid;
  std::vector<std::string> folders;
};
using LibraryList = std::shared_ptr<const std::vector<LibraryFolders>>;
// A list is kept with the generation it was read in; a change of the
// libraries starts a new one, so no list read before it is used again.
struct KeptLibraryList {
  std::uint64_t generation = 0;
  LibraryList libraries;
};
constexpr char kLibraryListKey[] = "library_folders";
constexpr auto kLibraryListLifetime = std::chrono::seconds(60);
std::atomic<std::uint64_t> libraryListGeneration{0};

LibraryList Libraries() {
  // Taken before the rows are read: a change committed meanwhile makes the
  // list read now one of an older generation.
  const std::uint64_t generation = libraryListGeneration.load();
  if (auto kept = zelkcache::Read<KeptLibraryList>(
          kLibraryListKey,
          [generation](const KeptLibraryList& k) { return k.generation == generation ? k.libraries : nullptr; });
      kept && *kept) {
    return *kept;
  }
  storage::SqlLimitReq columns;
  columns.Columns = {"guid", "path"};
  auto read = std::make_shared<std::vector<LibraryFolders>>();
  for (storage::Item& library : storage::GetALlMediaDB(&columns))
    read->push_back({.guid = std::move(library.Guid), .folders = SplitLibraryFolders(library.Path)});
  LibraryList libraries = std::move(read);
  zelkcache::Set(kLibraryListKey, KeptLibraryList{generation, libraries},
                 std::chrono::duration_cast<zelkcache::Lifetime>(kLibraryListLifetime));
  return libraries;
}

void LibrariesChanged() {
  libraryListGeneration.fetch_add(1);
}

// Every library whose folders hold the cleaned path `cleaned` by name; none
// when no library does.
std::vector<HoldingLibrary> HoldingLibraries(const std::string& cleaned) {
  std::vector<HoldingLibrary> out;
  // Held here: the cache's entry may be replaced by another thread's read
  // meanwhile, and the loop's temporary would not keep the list alive.
  const LibraryList libraries = Libraries();
  for (const LibraryFolders& library : *libraries) {
    HoldingLibrary held{.guid = library.guid, .folders = {}, .holding = {}};
    for (const std::string& folder : library.folders) {
      if (util::IsSubdirectoryOf(cleaned, folder)) held.holding.push_back(folder);
    }
    if (held.holding.empty()) continue;
    held.folders = library.folders;
    out.push_back(std::move(held));
  }
  return out;
}

// The pinned real folders of each library that holds a path by name, one
// list per library. Each library is judged as itself: a library nested in
// another's folder does not lend the outer library's folders to a path of
// its own, nor the outer library its folders to the nested one's.
struct Holders {
  bool held = false;     // some library holds the path by name
  bool refused = false;  // a folder that holds it by name is refused now
  std::vector<std::vector<std::string>> pinned;

  // Whether `real` lies inside the pinned folders of each library.
  bool Inside(const std::string& real) const {
    return std::ranges::all_of(pinned, [&real](const std::vector<std::string>& folders) {
      return std::ranges::any_of(folders,
                                 [&real](const std::string& folder) { return util::IsSubdirectoryOf(real, folder); });
    });
  }
};

// The holders of the cleaned path `cleaned`. A refused folder that holds the
// path refuses it, whatever another folder would accept; a refused folder of
// a holding library that does not hold the path only lends the library no
// place. Reads the library list.
Holders PinnedHolders(const std::string& cleaned) {
  Holders out;
  for (const HoldingLibrary& library : HoldingLibraries(cleaned)) {
    out.held = true;
    std::vector<std::string>& pinned = out.pinned.emplace_back();
    // Any folder of the library will do: one folder's link into another
    // folder of the same library stays in the library.
    for (const std::string& folder : library.folders) {
      if (std::string real = PinnedLibraryFolder(library.guid, folder); !real.empty()) {
        pinned.push_back(std::move(real));
      } else if (std::ranges::find(library.holding, folder) != library.holding.end()) {
        out.refused = true;
        return out;
      }
    }
  }
  return out;
}

// Where the cleaned absolute path `cleaned`, which does not resolve, leads:
// every link on it followed as far as it leads, the part from the first name
// that is not there (or cannot be looked at) on taken by name. Empty for a
// loop of links.
std::string WhereItNames(const std::string& cleaned) {
  namespace fs = std::filesystem;
  // Names still to walk, the next one last.
  std::vector<std::string> rest;
  const auto push = [&rest](const fs::path& path) {
    std::vector<std::string> names;
    for (const fs::path& name : path.relative_path()) names.push_back(name.string());
    rest.insert(rest.end(), names.rbegin(), names.rend());
  };
  push(fs::path(cleaned));
  fs::path at = "/";
  // As the kernel, which gives up after 40 links.
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.back());
    rest.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / name;
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(next, ec);
    if (ec || !fs::exists(own)) {
      fs::path named = next;
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) named /= *it;
      return named.lexically_normal().string();
    }
    if (!fs::is_symlink(own)) {
      at = next;
      continue;
    }
    if (++links > 40) return {};
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) return {};
    if (target.is_absolute()) at = "/";
    push(target);
  }
  return at.string();
}

// How `path` stands, judged by `real` when it is given (the real path of
// what was opened) and by where the name leads now otherwise.
struct Judgement {
  PathStanding standing = PathStanding::NotHeld;
  bool refused = false;  // leads out because a folder holding it is refused
  std::string real;      // where it resolved, when it did
  Holders holders;
};

Judgement Judge(const std::string& path, std::string real) {
  Judgement out;
  if (path.empty()) {
    out.standing = PathStanding::LeadsOut;
    return out;
  }
  // Without a catalogue there are no libraries to hold the path.
  if (!storage::IsOpen()) return out;
  const std::string cleaned = util::CleanPath(path);
  out.holders = PinnedHolders(cleaned);
  if (!out.holders.held) return out;
  if (out.holders.refused) {
    out.standing = PathStanding::LeadsOut;
    out.refused = true;
    return out;
  }
  out.real = real.empty() ? util::RealPath(cleaned) : std::move(real);
  if (!out.real.empty()) {
    out.standing = out.holders.Inside(out.real) ? PathStanding::Inside : PathStanding::LeadsOut;
    return out;
  }
  // A missing file is told apart from a link whose target is missing only
  // by where the name leads: a link leading out must be answered alike
  // whether or not its target exists.
  const std::string named = WhereItNames(cleaned);
  out.standing = !named.empty() && out.holders.Inside(named) ? PathStanding::MissingInside : PathStanding::DanglingOut;
  return out;
}

// Whether `path`, judged as Judge does, may be used: a path no library holds
// by name is not judged here (true), and one missing inside its library may
// be about to be written or looked for.
bool HeldPathInside(const std::string& path, const std::string& real) {
  const Judgement judged = Judge(path, real);
  switch (judged.standing) {
    case PathStanding::NotHeld:
    case PathStanding::Inside:
    case PathStanding::MissingInside:
      return true;
    case PathStanding::LeadsOut:
    case PathStanding::DanglingOut:
      break;
  }
  if (!path.empty()) zlog::Warn("{} leads out of its library: not used", path);
  return false;
}

// Whether `path` is one a file of media row `mediaGuid` may have: a folder of
// the row's own library holds it by name, or it lies in the metadata folder,
// where the server keeps its own files for the row. Refusals are logged.
// Without a catalogue there is no row to judge.
bool HeldForMedia(const std::string& path, const std::string& mediaGuid) {
  if (!storage::IsOpen()) return true;
  if (path.empty()) return false;
  const std::string cleaned = util::CleanPath(path);
  if (const std::string meta = GetMetaDir(); !meta.empty() && util::IsSubdirectoryOf(cleaned, meta)) return true;
  const std::optional<std::string> library = storage::GetLibraryOfMedia(mediaGuid);
  if (library) {
    const LibraryList libraries = Libraries();
    const auto own = std::ranges::find(*libraries, *library, &LibraryFolders::guid);
    if (own != libraries->end() && std::ranges::any_of(own->folders, [&cleaned](const std::string& folder) {
          return util::IsSubdirectoryOf(cleaned, folder);
        })) {
      return true;
    }
  }
  zlog::Warn("{} lies in no folder of the library of media {}: not used", path, mediaGuid);
  return false;
}

// What a disc player reads of the folder that holds a disc; the folder's
// other entries (extras, posters, NFO files) are not part of the disc. The
// walk rests on the media service reading nothing else of the folder.
constexpr std::array<std::string_view, 3> kDiscFolders = {"BDMV", "CERTIFICATE", "AACS"};

// The walk of a disc handed over: every entry of its disc folders, links
// followed, must resolve inside the libraries of `holders`. The reason for a
// refusal, or empty.
std::string HandOverTreeRefusal(const std::string& realRoot, const Holders& holders) {
  namespace fs = std::filesystem;
  const auto inside = [&holders](const std::string& real) { return holders.Inside(real); };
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
  // Read before the pins are locked: it reads the catalogue and the disk.
  std::map<std::string, std::string> notTaken;
  for (const std::string& folder : folders) {
    const std::string cleaned = util::CleanPath(folder);
    notTaken[cleaned] = MountPointNotTaken(guid, cleaned);
  }
  std::lock_guard lock(PinWrites());
  const Pins earlier = ReadPins(guid);
  Pins pins;
  for (const std::string& folder : folders) {
    const std::string cleaned = util::CleanPath(folder);
    if (std::string real = util::RealPath(cleaned); !real.empty()) {
      const auto at = earlier.find(cleaned);
      pins[cleaned] = {.real = real,
                       .mount = SavedMountPoint(guid, cleaned, real, at == earlier.end() ? nullptr : &at->second,
                                                notTaken[cleaned])};
    } else if (auto at = earlier.find(cleaned); at != earlier.end()) {
      // Not mounted now, say: where it was stays the only place accepted.
      pins[cleaned] = at->second;
    }
  }
  const Status stored = StorePins(guid, pins, write);
  LibrariesChanged();
  return stored;
}

void ForgetLibraryFolders(const std::string& guid) {
  std::lock_guard lock(PinWrites());
  LibrariesChanged();
  if (auto s = storage::DelSysMetadata(PinKey(guid)); !s)
    zlog::Error("library {} folder pins not removed: {}", guid, s.error().Text());
  zelkcache::Delete(PinKey(guid));
}

std::string PinnedLibraryFolder(const std::string& guid, const std::string& folder) {
  const std::string cleaned = util::CleanPath(folder);
  // Resolved afresh every time: the judgement is about where it leads now.
  const std::string now = util::RealPath(cleaned);
  if (now.empty()) return {};
  const std::string pin = StoredPin(guid, cleaned).real;
  if (pin.empty()) return PinFirstMet(guid, cleaned, now);
  if (pin == now) return pin;
  WarnMoved(guid, cleaned, pin, now);
  return {};
}

bool InRefusedLibraryFolder(const std::string& path) {
  if (path.empty() || !storage::IsOpen()) return false;
  for (const HoldingLibrary& library : HoldingLibraries(util::CleanPath(path))) {
    for (const std::string& folder : library.holding) {
      if (PinnedLibraryFolder(library.guid, folder).empty()) return true;
    }
  }
  return false;
}

PathStanding JudgeLibraryPath(const std::string& path) {
  return Judge(path, {}).standing;
}

PathStanding JudgeMediaFile(const std::string& path, const std::string& mediaGuid) {
  if (!HeldForMedia(path, mediaGuid)) return PathStanding::LeadsOut;
  return JudgeLibraryPath(path);
}

bool MediaFileInside(const std::string& path, const std::string& mediaGuid) {
  if (!HeldForMedia(path, mediaGuid)) return false;
  return LibraryFileInside(path);
}

bool LibraryFileInside(const std::string& path) {
  return HeldPathInside(path, {});
}

bool ParentInLibrary(const std::string& dir) {
  if (dir.empty()) return false;
  if (!storage::IsOpen()) return true;
  const std::string cleaned = util::CleanPath(dir);
  const std::string parent = util::GetFileDirAndName(cleaned).first;
  // Each library that holds the folder must hold its parent too, through a
  // folder that is where it was saved.
  for (const HoldingLibrary& library : HoldingLibraries(cleaned)) {
    bool parentHeld = false;
    for (const std::string& folder : library.holding) {
      if (PinnedLibraryFolder(library.guid, folder).empty()) return false;
      parentHeld = parentHeld || (util::CleanPath(folder) != cleaned && util::IsSubdirectoryOf(parent, folder));
    }
    if (!parentHeld) return false;
  }
  return true;
}

Expected<util::OpenedFile> OpenLibraryFile(const std::string& path) {
  return util::OpenRegularFile(path, [&path](const std::string& real) { return HeldPathInside(path, real); });
}

Expected<util::OpenedFile> OpenMediaFile(const std::string& path, const std::string& mediaGuid) {
  if (!HeldForMedia(path, mediaGuid)) return Fail("it lies in no folder of its library");
  return OpenLibraryFile(path);
}

HandOverJudgement JudgeHandOverStanding(const std::string& path, HandOverGrant grant) {
  const auto refuse = [&path](std::string_view why) {
    zlog::Warn("{} not handed to the media service: {}", path, why);
    return Fail(zelkerror::AuthPermissionError);
  };
  if (path.empty()) return {refuse("no path"), PathStanding::LeadsOut};
  if (!storage::IsOpen()) return {refuse("no library holds it"), PathStanding::NotHeld};
  // Judged before the grant is asked, so that a path leading out is refused
  // alike whether or not what it leads to exists.
  const Judgement judged = Judge(path, {});
  switch (judged.standing) {
    case PathStanding::NotHeld:
      return {refuse("no library holds it"), judged.standing};
    case PathStanding::MissingInside:
      // Missing or unreadable leads nowhere, not out: callers may treat it
      // as the media service failing to read it.
      zlog::Warn("{} not handed to the media service: it cannot be resolved", path);
      return {Fail(zelkerror::FileNotExist), judged.standing};
    case PathStanding::DanglingOut:
      return {refuse("a link on it leads nowhere out of its library"), judged.standing};
    case PathStanding::LeadsOut:
      return {refuse(judged.refused ? "its library folder is not where the library was saved"
                                    : "it leads out of its library"),
              judged.standing};
    case PathStanding::Inside:
      break;
  }
  if (grant == HandOverGrant::Asked) {
    if (auto s = file::CheckPathReadWithCache(path); !s) return {std::unexpected(s.error()), judged.standing};
  }
  std::error_code ec;
  if (std::filesystem::is_directory(judged.real, ec)) {
    if (std::string why = HandOverTreeRefusal(judged.real, judged.holders); !why.empty())
      return {refuse(why), PathStanding::LeadsOut};
  }
  return {judged.real, judged.standing};
}

Expected<std::string> JudgeHandOver(const std::string& path, HandOverGrant grant) {
  return JudgeHandOverStanding(path, grant).handed;
}

CataloguedFiles LookForCataloguedFiles(const std::string& guid, const std::string& folder,
                                       const std::function<bool(const storage::ItemMedia& row)>& counts,
                                       const std::function<util::Found(const std::string& path)>& look) {
  // Read a page at a time: a folder that stands ends at its first file.
  constexpr std::int64_t kPage = 256;
  bool catalogued = false;
  std::string after;
  for (;;) {
    const auto page = storage::GetMediaPlacesBelow(folder, guid, after, kPage);
    if (!page) {
      zlog::Error("library {} files catalogued below {} not read: {}", guid, folder, page.error().Text());
      return CataloguedFiles::Unread;
    }
    for (const storage::ItemMedia& row : *page) {
      if (counts && !counts(row)) continue;
      catalogued = true;
      if (look(row.Path) == util::Found::Present) return CataloguedFiles::Found;
    }
    if (static_cast<std::int64_t>(page->size()) < kPage) break;
    after = page->back().Path;
  }
  return catalogued ? CataloguedFiles::NoneFound : CataloguedFiles::None;
}

std::string UnreachableLibraryFolder(const std::string& guid, const std::string& folder) {
  const std::string cleaned = util::CleanPath(folder);
  const Pin stored = StoredPin(guid, cleaned);
  const auto files = util::File::Default();
  if (!stored.mount.empty() && files->MountPointGone(stored.mount))
    return "its volume is not mounted: " + stored.mount +
           " lies on its parent's device (a save of the library while the folder holds its files takes the mount "
           "point it lies at now)";
  const std::string real = PinnedLibraryFolder(guid, cleaned);
  if (real.empty()) return {};  // refused or not there: judged as such
  switch (WalkableEntries(real)) {
    case Holds::Unknown:
      return {};  // cannot be listed: judged as such
    case Holds::Entries:
      // A folder pinned before mount points were kept, or saved empty.
      if (stored.mount.empty()) {
        if (const std::string notTaken = MountPointNotTaken(guid, cleaned); !notTaken.empty()) {
          zlog::Warn("library {} folder {}: {}, so no mount point is recorded yet", guid, cleaned, notTaken);
        } else if (std::string mount = files->MountPointOf(real); !mount.empty()) {
          RecordMountPoint(guid, cleaned, real, mount);
        }
      }
      return {};
    case Holds::Nothing:
      break;
  }
  // A failed read is no proof the catalogue holds nothing there.
  const auto catalogued = storage::HasItemMediaBelow(cleaned, guid);
  if (!catalogued || *catalogued) return "it holds nothing a scan would walk while the catalogue holds files below it";
  return {};
}

}  // namespace zelk::setting
