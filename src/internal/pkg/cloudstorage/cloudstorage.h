// Files on the platform's cloud-drive (WebDAV) mounts: the drive metadata in
// their extended attribute "cloud_storage_meta", direct links from the
// cloud-drive service, and the links handed to players.
//
// All functions are thread-safe. Errors are the business errors -60 "Not
// Supported", -7 "Timeout", -6 "Not Found" and -4 "Internal Error"; none is
// cached.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/jsonx/jsonx.h"
#include "infra/syncx/bound.h"
#include "infra/zelkhttp/client.h"
#include "internal/config/config.h"

namespace zelk::cloudstorage {

inline constexpr std::string_view kXattrName = "cloud_storage_meta";
inline constexpr std::size_t kXattrBufferSize = 1024;
inline constexpr std::string_view kSocketPath = "/var/run/cloud_storage_dav.socket";
inline constexpr std::string_view kDirectLinkPath = "cloud-storage/v1/play/getDirectLink";
inline constexpr std::chrono::seconds kServiceTimeout{15};
inline constexpr std::chrono::minutes kMetaLifetime{30};
inline constexpr std::chrono::minutes kNoMetaLifetime{5};
inline constexpr std::chrono::seconds kDirectLinkLifetime{60};

// Valid values of the server setting that says who may play from direct links.
inline const std::set<std::int64_t> directLinkAllowedLevels = {0, 1};

using HeaderTable = std::map<std::string, std::vector<std::string>>;

struct CloudStorageMeta {
  std::string MountPath;
  std::string Fid;
  std::string PickCode;
  std::int64_t CloudStorageType = 0;
  std::string ContentHash;
  std::string PathInDav;
};
void ReadJson(jsonx::Reader& r, CloudStorageMeta& m);

struct DirectLinkReq {
  std::int64_t CloudStorageType = 0;
  std::string MountPath;
  std::string Fid;
  std::string PickCode;
  std::string PathInDav;
  std::string Ip;
  std::optional<HeaderTable> Header;  // null when the caller gave none
};
nlohmann::ordered_json ToJson(const DirectLinkReq& req);

// The drive account, as the service names its members.
struct StorageInfoItem {
  std::string DavUsername;
  bool Valid = false;
  bool Disabled = false;
  std::int64_t CloudStorageType = 0;
  std::string CloudNickName;
  std::int64_t Fssize = 0;
  std::int64_t Frsize = 0;
  std::int64_t Fusize = 0;
  bool IsVip = false;
  std::string BaiduUK;
  std::string BaiduVipPayLink;
  std::string BaiduVipWapPayLink;
  std::string QuarkVipType;
  std::string QuarkPcPayLink;
  std::string QuarkWapPayLink;
};

struct FileLink {
  std::string Url;
  std::int64_t PartSize = 0;
  HeaderTable Header;
};

struct DirectLinkResp {
  std::optional<StorageInfoItem> StorageInfo;
  // The drive's play links, read by the stream-answer conversion; kept as the
  // service sent them (member names matched ignoring case there).
  std::optional<nlohmann::json> PlayLink;
  std::optional<FileLink> FileLinkInfo;
};

struct CloudStorageResp {
  DirectLinkResp Data;
  std::int64_t Code = 0;
  std::string Msg;
};
void ReadJson(jsonx::Reader& r, StorageInfoItem& s);
void ReadJson(jsonx::Reader& r, FileLink& f);
void ReadJson(jsonx::Reader& r, DirectLinkResp& d);
void ReadJson(jsonx::Reader& r, CloudStorageResp& c);

// The path inside the WebDAV tree: the mount path and the one segment after
// it cut off (see the implementation for the short-path rule).
std::string RemoveFirstTwoSegmentsAndJoin(const std::string& path, const std::string& mountPath);

// What the functions touch in the world; tests replace any of it.
struct Environment {
  // The WebDAV mount point holding a path, or "".
  std::function<std::string(const std::string& path)> mountPoint;
  // getxattr(2): bytes read, or -errno.
  std::function<ssize_t(const std::string& path, std::string_view name, char* buf, std::size_t size)> readXattr;
  // The cloud-drive service; signed by the caller.
  std::shared_ptr<zelkhttp::Transport> service;
  // Runs the attribute read off the caller's thread; false when refused.
  // Default: the worker pool.
  std::function<bool(std::function<void()> job)> submit;
};
// The real world: util's mount points, getxattr(2), and the signed client
// on the (re-rooted) service socket with the cloud-drive key and service salt
// of `config`'s secrets.
Environment DefaultEnvironment(const config::ConfigData& config);

// The cloud-drive access of the process: its environment, and the requests
// in flight that later callers of the same file or link join.
class CloudStorage {
 public:
  // An unset `submit` runs the attribute reads on the worker pool.
  explicit CloudStorage(Environment env);
  ~CloudStorage();
  CloudStorage(const CloudStorage&) = delete;
  CloudStorage& operator=(const CloudStorage&) = delete;

  // The drive metadata of a file; none and no error when its attribute
  // names no drive file. The caller stops waiting when `stop` is requested.
  Expected<std::optional<CloudStorageMeta>> GetXattr(std::stop_token stop, const std::string& path);

  // One request to the cloud-drive service. The caller stops waiting when
  // `stop` is requested (within about a second): a time-out error.
  Expected<CloudStorageResp> GetDirectLink(const DirectLinkReq& req, std::stop_token stop = {});

  // The direct link of a drive file, fetched once per key at a time and kept
  // 60 s. The answer is shared: read it, never change it.
  Expected<std::shared_ptr<const DirectLinkResp>> TryGetDirectLink(const std::string& path,
                                                                   const std::optional<HeaderTable>& header,
                                                                   const std::string& clientText,
                                                                   CloudStorageMeta meta);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The functions below reach the cloud-drive access bound now: the process
// binds its own before the scan service starts; a test binds the one it
// builds with its environment. A binding must end before its object goes.
using CloudStorageBinding = syncx::Bound<CloudStorage>::Binding;
[[nodiscard]] CloudStorageBinding BindCloudStorage(CloudStorage& storage);

// A CloudStorage bound while it lives: what the process keeps, and what a
// test builds.
using BoundCloudStorage = syncx::BoundObject<CloudStorage, BindCloudStorage>;

// The bound object's. Without one no file is on a drive (GetXattr: -60) and
// no link is fetched (-4).
Expected<std::optional<CloudStorageMeta>> GetXattr(std::stop_token stop, const std::string& path);
Expected<CloudStorageResp> GetDirectLink(const DirectLinkReq& req, std::stop_token stop = {});
Expected<std::shared_ptr<const DirectLinkResp>> TryGetDirectLink(const std::string& path,
                                                                 const std::optional<HeaderTable>& header,
                                                                 const std::string& clientText, CloudStorageMeta meta);

// Only these client headers reach the cloud-drive service.
HeaderTable ForwardableHeaders(const HeaderTable& clientHeaders);

}  // namespace zelk::cloudstorage
