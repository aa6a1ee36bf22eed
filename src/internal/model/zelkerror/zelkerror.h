// Business errors: the fixed table of codes and messages that both APIs
// answer with. The table rows are shared read-only values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/errors/errors.h"

namespace zelk::zelkerror {

struct ZelkError {
  std::int64_t Code = 0;
  std::string Msg;

  const std::string& Error() const { return Msg; }
  operator zelk::Error() const { return zelk::Error::Zelk(Code, Msg); }  // NOLINT: errors flow upward as values
  friend bool operator==(const ZelkError&, const ZelkError&) = default;
};

inline const ZelkError InvalidParams{-1, "Invalid Params"};
inline const ZelkError AuthFailed{-2, "Auth Failed"};
inline const ZelkError InternalError{-4, "Internal Error"};
inline const ZelkError PermissionError{-5, "Permission Error"};
inline const ZelkError NotFound{-6, "Not Found"};
inline const ZelkError Timeout{-7, "Timeout"};
inline const ZelkError TooManyRequest{-8, "Too many request"};
inline const ZelkError DuplicateRecord{-9, "Duplicate record"};
inline const ZelkError Uninitialized{-10, "Uninitialized"};
inline const ZelkError FileNotExist{-11, "File Not exist"};
inline const ZelkError TaskDuplicate{-14, "Task duplicate"};
inline const ZelkError PasswordIncorrect{-15, "Password Incorrect"};
inline const ZelkError AuthPermissionError{-16, "Auth Permission Error"};
inline const ZelkError ServerMetaDirMissing{-19, "Server MetaDir Missing, must be full path"};
inline const ZelkError FileTooLarge{-20, "File too large"};
inline const ZelkError NotSupported{-60, "Not Supported"};
inline const ZelkError QueryStreamTimeout{-70, "Query stream timeout"};
inline const ZelkError ZelkRpcError{-2000, "Zelk RPC Error"};
inline const ZelkError UserExist{-3250, "User exist"};
inline const ZelkError CantDeleteMdbPath{-3400, "Can't delete mdb path"};
inline const ZelkError ServerInitiating{-3590, "Server Initiating"};
inline const ZelkError BrokenFile{-3600, "Broken File"};
inline const ZelkError MediasrvCacheDirError{-5000, "Server MediasrvCacheDir error"};
inline const ZelkError MediasrvGpuError{-5003, "Mediasrv Gpu Error"};
inline const ZelkError MediasrvCpuError{-5004, "Mediasrv CPU Error"};
inline const ZelkError IsoFromCloudStorage{-5005, "Dont support .iso from cloud storage"};

// Every row, in code order from -1 down.
const std::vector<const ZelkError*>& Table();

// An error passed up as a business error: its code and message; a plain
// failure (no code of its own) becomes -4 "Internal Error".
ZelkError FromError(const zelk::Error& e);

}  // namespace zelk::zelkerror
