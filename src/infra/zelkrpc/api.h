// Typed calls on the platform's user, system-information and file-storage
// services. Each names a method, requires the result "succ" and decodes the
// member "data" of the answer. None of them logs; failures go to the caller.
// Every call object takes the client to call through; nullptr means the
// process client (BoundClient).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/zelk-rpc-go/zrpc/zrpc.h"
#include "infra/errors/errors.h"

namespace zelk::zelkrpc {

inline constexpr std::string_view kUsersrvId = "com.zelk.usersrv";
inline constexpr std::string_view kSysinfoId = "com.zelk.sysinfo";
inline constexpr std::string_view kFilestorId = "com.zelk.filestor";

// Error texts of the package.
inline constexpr std::string_view kErrNotPermitted = "operation not permitted";
inline constexpr std::string_view kErrNoSuchFile = "no such file or directory";
inline constexpr std::string_view kErrBadFileNumber = "bad file number";
inline constexpr std::string_view kErrUserNotExists = "user not exsists";
// Answered "succ" without a user id: never taken as uid 0 (root).
inline constexpr std::string_view kErrNoUid = "user service answer has no uid";

// The user service's error number for an unknown user.
inline constexpr std::int64_t kUnknownUserErrno = 131073;

struct HardwareVolInfoResp {
  std::int64_t Index = 0;
  std::string Sysname;
  std::int64_t State = 0;
  std::string UUID;
  std::int64_t Size = 0;
  std::int64_t Used = 0;
  std::int64_t Voltype = 0;
  friend bool operator==(const HardwareVolInfoResp&, const HardwareVolInfoResp&) = default;
};

struct GetAllVolsInfoResp {
  std::int64_t Count = 0;
  std::vector<HardwareVolInfoResp> Vols;
};

struct AppAuthorizedDirResp {
  std::string Path;
  std::int64_t StorageType = 0;
  std::string Uname;
  std::string Address;
  std::string Comment;
  std::int64_t Type = 0;
  std::string Proto;
  std::string Username;
  std::int64_t Port = 0;
  std::int64_t CloudStorageType = 0;
  friend bool operator==(const AppAuthorizedDirResp&, const AppAuthorizedDirResp&) = default;
};

class ComZelkUsersrvApi {
 public:
  explicit ComZelkUsersrvApi(zrpc::Client* client = nullptr, std::string serviceId = std::string(kUsersrvId))
      : client_(client), serviceId_(std::move(serviceId)) {}
  // The platform uid of `user`. `limit`: absent or negative waits 10 s, zero
  // waits without limit. An unknown user fails with "user not exsists"; an
  // answer without a uid fails too.
  Expected<std::int64_t> GetUserID(std::string_view user,
                                   std::optional<std::chrono::milliseconds> limit = std::nullopt) const;

 private:
  zrpc::Client* client_;
  std::string serviceId_;
};

class ComZelkSysinfoApi {
 public:
  explicit ComZelkSysinfoApi(zrpc::Client* client = nullptr, std::string serviceId = std::string(kSysinfoId))
      : client_(client), serviceId_(std::move(serviceId)) {}
  Expected<GetAllVolsInfoResp> GetAllVolsInfo() const;

 private:
  zrpc::Client* client_;
  std::string serviceId_;
};

class ComZelkFilestorApi {
 public:
  explicit ComZelkFilestorApi(zrpc::Client* client = nullptr, std::string serviceId = std::string(kFilestorId))
      : client_(client), serviceId_(std::move(serviceId)) {}
  Expected<std::vector<AppAuthorizedDirResp>> GetAppAuthorizedDir(std::string_view appName, std::int64_t uid) const;

 private:
  zrpc::Client* client_;
  std::string serviceId_;
};

// Asks the system-information service whether `uid` may access `file`.
// Success means allowed; a refusal maps its error number 1, 2 and 9 to the
// texts above and anything else to the RpcError's text.
Status ZelkAccessStat(std::uint32_t uid, std::string_view file, std::int64_t type, std::int64_t flag,
                      std::int64_t accessFlag, zrpc::Client* client = nullptr);

}  // namespace zelk::zelkrpc
