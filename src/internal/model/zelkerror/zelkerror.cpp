/*
 * Collects the addresses of the header's error constants in one list and maps errors passed up
 * from below onto the same code and message form.
 */
#include "internal/model/zelkerror/zelkerror.h"

namespace zelk::zelkerror {

const std::vector<const ZelkError*>& Table() {
  // A constant added to the header appears here only when listed by hand, at its place in code
  // order.
  static const std::vector<const ZelkError*> rows = {
      &InvalidParams,
      &AuthFailed,
      &InternalError,
      &PermissionError,
      &NotFound,
      &Timeout,
      &TooManyRequest,
      &DuplicateRecord,
      &Uninitialized,
      &FileNotExist,
      &TaskDuplicate,
      &PasswordIncorrect,
      &AuthPermissionError,
      &ServerMetaDirMissing,
      &FileTooLarge,
      &NotSupported,
      &QueryStreamTimeout,
      &ZelkRpcError,
      &UserExist,
      &CantDeleteMdbPath,
      &ServerInitiating,
      &BrokenFile,
      &MediasrvCacheDirError,
      &MediasrvGpuError,
      &MediasrvCpuError,
      &IsoFromCloudStorage,
  };
  return rows;
}

ZelkError FromError(const zelk::Error& e) {
  if (e.IsPlain()) return InternalError;
  // The code is passed on without a lookup in Table, so it need not be one of the rows.
  return ZelkError{e.Code(), e.Text()};
}

}  // namespace zelk::zelkerror
