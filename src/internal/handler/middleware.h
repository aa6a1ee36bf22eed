// The application API's own middleware and request/answer helpers.
#pragma once

#include <optional>
#include <string>

#include "infra/httpserver/context.h"
#include "internal/handler/token.h"
#include "internal/handler/user_info.h"
#include "internal/handler/useragent.h"
#include "internal/model/zelkerror/zelkerror.h"

namespace zelk::handler {

// Adds the cross-origin headers every "/v" answer carries.
void Cors(httpserver::Context& c);
// Answers a preflight of a "/v" path with 204 and nothing else.
void Options(httpserver::Context& c);

// The caller's token: header "Authorization", else query "authorization",
// else cookie "Zelk-MC-token"; the first non-empty wins.
std::string getToken(const httpserver::Context& c);

// The token check where the request runs: on an I/O thread from the process
// cache alone; when the cache cannot answer there, the request is handed to
// the handler pool (Context::RunOnPool) and none is returned: the caller
// returns at once. Elsewhere CheckTokenValid, which may read the database.
std::optional<TokenCheck> CheckTokenWhereRunning(httpserver::Context& c, const std::string& token);

// The login check: a token that the token check calls Valid continues, with
// the user stored under "User" and (except on the routes clients poll) an
// activity record queued, which keeps the token alive, and the user's last
// access noted. Any other token: -2 "Auth Failed" and the chain ends. Never
// waits on an I/O thread (see CheckTokenWhereRunning; the records it leaves
// are queued).
void CheckLogin(httpserver::Context& c);
// The same for images, subtitle files and relayed playlists, which players
// fetch by URL: no user stored, no activity record, and a refusal is -2
// "Auth Failed" with HTTP 401. With debug logging the agent is matched
// against `agents` (the handler state's), which must outlive the routes.
httpserver::Handler CheckLoginWithStaticRes(const UserAgentLists& agents);
// After CheckLogin: administrators continue, anybody else gets -5
// "Permission Error". Before the system is initialised (no server row yet)
// everybody continues, so that the first initialisation can happen; once
// the server row exists this never opens again.
void CheckAdmin(httpserver::Context& c);
// After CheckLogin: a middleware that lets through users holding
// `permission` (administrators hold every one); others get -5.
httpserver::Handler CheckPermission(std::string permission);

// The user CheckLogin stored; null when there is none.
const UserInfo* CurrentUser(const httpserver::Context& c);
// Stores the caller for CurrentUser; for login checks of other APIs.
void SetCurrentUser(httpserver::Context& c, UserInfo user);
// The current user's guid; without a user answers -2 "Auth Failed", ends
// the chain and returns the empty text (the caller then stops).
std::string getUserGuid(httpserver::Context& c);

// The envelope answers; each ends the chain with HTTP 200.
void respError(httpserver::Context& c, std::int64_t code, const std::string& message);
void respError(httpserver::Context& c, const zelkerror::ZelkError& error);
void respInvalidParams(httpserver::Context& c);
void respAuthFailed(httpserver::Context& c);
void respInternalError(httpserver::Context& c);

}  // namespace zelk::handler
