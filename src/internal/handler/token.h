// Whether a login token is alive and whose it is, and the once-a-minute
// record of a user's last access. Both APIs' login checks use them.
//
// A token lives while its newest activity entry is at most `token_expire`
// seconds old; the entries are written for every authenticated request.
// Answers come from the process cache in the common case: the newest entry
// for 300 s, the token's user for `cache_minutes` minutes.
#pragma once

#include <optional>
#include <string>

#include "internal/handler/user_info.h"
#include "internal/model/loginstatus/loginstatus.h"

namespace zelk::handler {

struct TokenCheck {
  loginstatus::LoginStatus Status = loginstatus::InValid;
  std::optional<UserInfo> User;  // set when Valid
};

// Empty: InValid. No activity, or none within token_expire seconds: Expired
// (a token never issued is Expired too). No usable token row, or a user that
// is missing or no longer active: InValid. Otherwise Valid with the user
// (guid, name, language, admin flag, last login time; no sources).
TokenCheck CheckTokenValid(const std::string& token);
// The same answered from the process cache alone, never waiting on the
// database: none when the answer needs a read (a token not seen lately, a
// user not cached, or a cached activity entry too old to call the token
// alive). Only Valid and the empty token's InValid come from here.
std::optional<TokenCheck> CheckTokenValidCached(const std::string& token);

// Forgets the cached user of a token; for the logouts, which end it at once.
void DropTokenUser(const std::string& token);

// Sets the user's last_login_time to now, at most once a minute per user;
// of concurrent callers for one user only one writes. Never waits while a
// LastAccessWriter lives (last_access.h): the write is handed to it.
// Without one the write happens in place. Failures are logged.
void SingleUpdateUserLastLoginTime(const std::string& userGuid);
// Notes the token's use in its row (activity::NoteTokenUse), at most once a
// minute per token, the same way.
void SingleNoteTokenUse(const std::string& token);

}  // namespace zelk::handler
