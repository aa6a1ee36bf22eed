// Server settings held in memory: the metadata directory and the folders
// under it, the region, and the media service's transcode directory; and the
// one sanctioned way to delete a file under the metadata directory.
//
// The values are held by a Settings store the process builds and binds; the
// free functions below read the bound one. Values are loaded on first use
// (the metadata directory again on each RefreshDir) and are safe to read from
// any thread. While no server row exists they stay empty and "uninitialized
// server" is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/syncx/bound.h"

namespace zelk::setting {

// Asks the media service for its cache directory; none while it gives no
// answer.
using TranscodeDirSource = std::function<std::optional<std::string>()>;

struct SettingsOptions {
  // Where the transcode directory comes from; null: it stays empty.
  TranscodeDirSource transcodeDir = nullptr;
};

// The held values. Thread-safe; loading reads the database without the lock
// (two loaders at once store the same value).
class Settings {
 public:
  explicit Settings(SettingsOptions options = {});
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The metadata directory, loading it from the server row when empty.
  std::string MetaDir();
  // Reloads the metadata directory from the server row; without a row keeps
  // the held value.
  void RefreshDir();
  // The server row's region, read once and then kept.
  std::string Region();
  // The media service's cache directory, asked once it answers and then
  // kept; empty until then.
  std::string TranscodeDir();

 private:
  const TranscodeDirSource transcodeSource_;
  std::mutex mu_;
  // Guarded by mu_.
  std::string metaDir_;
  std::string region_;
  std::string transcodeDir_;
};

// The store the free functions below read, for as long as the binding lives.
using SettingsBinding = syncx::Bound<Settings>::Binding;
SettingsBinding BindSettings(Settings& settings);

// A store and its binding, as the process (or a test's fixture) keeps them.
using BoundSettings = syncx::BoundObject<Settings, BindSettings>;

// The bound store's values. Without one bound nothing is held: each call
// reads the server row afresh and the transcode directory is empty.
std::string GetMetaDir();
void RefreshDir();
// "<meta dir>/cache"; empty while no metadata directory is known, so that no
// caller is led to a folder outside one.
std::string GetCacheDir();
// "<meta dir>/index"; empty while no metadata directory is known.
std::string GetSearchIndexDir();
std::string GetRegion();
std::string GetTranscodeDir();

// Whether `folder` can stand in a library's stored folder list as itself, by
// its text: absolute and clean (no "." or ".." steps; trailing "/" aside), no
// NUL and no "," (the stored list is joined with ","), not the root, and
// neither inside nor holding the metadata folder `metaDir` (when known). What
// a folder leads to through links is judged where a library is saved.
bool PlainLibraryFolder(std::string_view folder, std::string_view metaDir);

// The folders of a library, stored joined with ",", as every reader takes
// them. A piece that is no plain library folder for the metadata folder now
// (an empty one, or the root or a stray prefix left by a name holding ","
// stored before such names were refused) is never read as a folder, and is
// logged once.
std::vector<std::string> SplitLibraryFolders(std::string_view joined);

// The metadata key of the media service's chosen cache directory.
inline constexpr const char* kMediasrvCacheDirKey = "mediasrv_cache_dir";
// Stores "/vol<index>" under "mediasrv_cache_dir" (a failure to store is only
// logged), then tells the media service to use it and answers what the media
// service client answers. Indexes below 1 are refused with -1 "Invalid
// Params": there is no such volume.
Status SetConfigByVolIndex(std::int64_t volIndex);

// Whether `path` is `parent` or lies below it, comparing the texts as they
// are (no cleaning). A parent "/" holds every path; a single trailing "/" of
// the parent is removed in the caller's copy. False when either is absent or
// the parent is empty.
bool IsSubdirectoryOf(std::string* path, std::string* parent);

namespace metaUtil {
// Deletes the file (or empty folder) at `path` when, cleaned and with its
// folders' links resolved, it lies strictly inside the metadata directory;
// anything else is refused with a log line. A missing file is no failure.
// Never fails towards the caller: refusals and failures are logged.
void DelFile(const std::string& path);
}  // namespace metaUtil

}  // namespace zelk::setting
