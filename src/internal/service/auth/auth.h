// Rights checks of the API: administrators, management rights, and whether
// a user may reach a media file.
#pragma once

#include <string>

namespace zelk::auth {

// True when the user exists and is an administrator.
bool IsAdmin(const std::string& userGuid);

// True for administrators, otherwise when the user holds `permission`
// ("mdb_manager", "task_manager").
bool CheckPermission(const std::string& userGuid, const std::string& permission);

// True (deny) when there is no current user, no media guid, or the media
// file lies in no library the user may see.
bool DenyAccessMedia(const std::string& currentUserGuid, const std::string& mediaGuid);

}  // namespace zelk::auth
