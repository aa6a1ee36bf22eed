// The NAS volumes and folder entries behind the library folder picker, and
// the check of a single local file.
//
// The lister keeps no state: every call runs the volume command or reads the
// folder anew. It lists any folder it is given: callers check that the user
// may manage libraries and that the server may read the path. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/errors/errors.h"

namespace zelk::storage_pool {

using PoolType = std::string;
inline constexpr char kMountPoint[] = "mount_point";
// The cloud-drive mount root, always offered as a volume.
inline constexpr char kCloudRoot[] = "/vol02";
inline constexpr auto kCommandTimeout = std::chrono::seconds(30);

struct PoolFileListReq {
  std::string Path{};
  std::string ZelkId{};  // not used by the Linux lister
};

struct FileInfo {
  std::string Filename{};
  bool IsDir = false;
  std::string ZelkName{};
  std::string ZelkId{};
  nlohmann::ordered_json ToJson() const;
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

struct StoragePool {
  std::string Path{};
  std::string Name{};
  PoolType Type{};
  std::string ZelkId{};
  nlohmann::ordered_json ToJson() const;
  friend bool operator==(const StoragePool&, const StoragePool&) = default;
};

class PoolManager {
 public:
  virtual ~PoolManager() = default;
  // The regular file at the path (its base name); none for a folder or a
  // path that does not exist.
  virtual std::optional<FileInfo> GetFile(const PoolFileListReq& req) = 0;
  // The folder's entries in name order, black-listed folders left out;
  // empty for an empty path or a folder that cannot be read.
  virtual std::vector<FileInfo> GetFileList(const PoolFileListReq& req) = 0;
  // The data volumes of the NAS ("/vol1", "/vol2", ...) and the cloud-drive
  // root last; empty when the volume command gives no table.
  virtual std::vector<StoragePool> GetPoolList() = 0;
};

// What a command printed (standard output and error together) and, when it
// failed, why; the output read until then is kept.
struct CommandOutput {
  std::string Output{};
  std::optional<Error> Failure{};
};
// Runs a program found on PATH with the arguments as given (no shell),
// ending it at `timeout`.
using CommandRunner = std::function<CommandOutput(const std::string& program, const std::vector<std::string>& args)>;
CommandOutput RunCommand(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = kCommandTimeout);

class LinuxPoolManger final : public PoolManager {
 public:
  struct Options {
    CommandRunner run{};  // empty: RunCommand
    // Whether a folder is hidden from the picker; empty: the process's
    // directory black list.
    std::function<bool(const std::string& path)> isDirBlackList{};
  };
  explicit LinuxPoolManger(Options options);

  std::optional<FileInfo> GetFile(const PoolFileListReq& req) override;
  std::vector<FileInfo> GetFileList(const PoolFileListReq& req) override;
  std::vector<StoragePool> GetPoolList() override;

 private:
  const Options options_;
};

// The volumes in the table printed by "df -l"; see GetPoolList.
std::vector<StoragePool> ParsePoolList(std::string_view dfOutput);

// The lister the server uses (the volume command run as given, the process's
// directory black list). It keeps no state, so each caller makes its own.
LinuxPoolManger Manager();

}  // namespace zelk::storage_pool
