#include "internal/service/auth/auth.h"

#include "internal/storage/user.h"
#include "internal/storage/user_right.h"

namespace zelk::auth {

bool IsAdmin(const std::string& userGuid) {
  auto user = storage::GetUserByGuid(userGuid);
  return user && user->IsAdmin == 1;
}

bool CheckPermission(const std::string& userGuid, const std::string& permission) {
  if (IsAdmin(userGuid)) return true;
  return storage::GetUserPermission(userGuid, permission).has_value();
}

bool DenyAccessMedia(const std::string& currentUserGuid, const std::string& mediaGuid) {
  if (currentUserGuid.empty() || mediaGuid.empty()) return true;
  // A known media file is not enough: its library must be one the user sees.
  return !storage::UserMayAccessMedia(currentUserGuid, mediaGuid);
}

}  // namespace zelk::auth
