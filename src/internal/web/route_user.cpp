// The user, login and user-administration routes.

#include <string>

#include "infra/httpserver/context.h"
#include "infra/middleware/middleware.h"
#include "infra/middleware/sign.h"
#include "internal/handler/middleware.h"
#include "internal/handler/request.h"
#include "internal/handler/users.h"
#include "internal/web/route.h"

namespace zelk::web {

using handler::Answer;
using handler::BodyObjectOr;
using handler::JsonText;

namespace {

using PasswordLogin = model::Result (*)(handler::LoginThrottle&, handler::PasswordGate::Pass, const handler::LoginReq&);

// A login by password, answered once its check has a place or none.
httpserver::Handler GatedLoginRoute(handler::HandlerState& state, const zelkerror::ZelkError& unreadable,
                                    PasswordLogin login) {
  // The state and the error are held by reference and used on each request, so both must live as
  // long as the route. The callers pass the shared zelkerror constants, never a temporary.
  return [&state, &unreadable, login](httpserver::Context& c) {
    auto body = BodyObjectOr(c, unreadable);
    // BodyObjectOr has then already answered with the given error.
    if (!body) return;
    handler::LoginReq req = handler::DecodeLoginReq(*body, middleware::ClientIP(c));
    // Worked out in its own statement because the request is moved into the callback below; within
    // one call the order of the arguments is not fixed, and the name could already be gone.
    std::string returning = handler::ReturningAccount(state.Logins(), req.Username, req.Ip);
    // The callback owns its copy of the request and refers to the login throttle, not to the
    // context, so it needs nothing of c when it runs. The pass for the check is moved on into the
    // login function.
    handler::AnswerGated(c, state.PasswordChecks(), std::move(returning),
                         [&logins = state.Logins(), login, req = std::move(req)](handler::PasswordGate::Pass check) {
                           // A refused login is also sent with status 200; the outcome is in the
                           // JSON text.
                           return handler::LoginReply{.status = 200,
                                                      .json = login(logins, std::move(check), req).ToText()};
                         });
  };
}

}  // namespace

// Sets up three levels of access: the user's own routes behind signature and login, the
// administration behind login and administrator without a signature, and the ways to log in,
// registered directly on v with no gate.
void RegisterUserRoutes(const httpserver::Group& v, handler::HandlerState& state) {
  httpserver::Group user = v.Sub("/api/v1/user", {middleware::ValidateFrontendSign, handler::CheckLogin});
  user.GET("/info", {[](httpserver::Context& c) {
             if (const std::string guid = handler::getUserGuid(c); !guid.empty()) {
               Answer(c, handler::GetUserInfo(guid));
             }
           }});
  user.POST("/info", {[](httpserver::Context& c) {
              // The account to change comes from the login and never from the body, so a user can
              // alter only their own.
              const std::string guid = handler::getUserGuid(c);
              if (guid.empty()) return;
              if (auto body = BodyObjectOr(c, zelkerror::InvalidParams)) {
                Answer(c, handler::UpdateUserInfo(guid, JsonText(*body, "lan")));
              }
            }});
  user.POST("/passwd", {[](httpserver::Context& c) {
              const std::string guid = handler::getUserGuid(c);
              if (guid.empty()) return;
              if (auto body = BodyObjectOr(c, zelkerror::InvalidParams)) {
                Answer(c, handler::UpdateUserPassword(guid, JsonText(*body, "password")));
              }
            }});
  // Ends the login of the very token the request came with, which is why the token is passed and
  // not the user.
  user.POST("/logout", {[](httpserver::Context& c) { Answer(c, handler::Logout(handler::getToken(c))); }});
  user.POST("/logincode/bind", {[](httpserver::Context& c) {
              if (auto body = BodyObjectOr(c, zelkerror::InvalidParams)) {
                // Ties the code to the caller's own token, so the device that shows the code gets
                // its login from a user who is already logged in.
                Answer(c,
                       handler::BindLoginCode(JsonText(*body, "code"), handler::getToken(c), middleware::ClientIP(c)));
              }
            }});

  // One chain for both groups. Login stays first: a request without a token must be answered as
  // not logged in, not as lacking rights.
  const httpserver::HandlerChain admin = {handler::CheckLogin, handler::CheckAdmin};
  httpserver::Group tmpl = v.Sub("/api/v1/manager/template", admin);
  tmpl.GET("/permission", {[](httpserver::Context& c) { Answer(c, handler::GetUserPermissionTemplate()); }});
  tmpl.POST("/permission", {[](httpserver::Context& c) {
              if (auto body = BodyObjectOr(c, zelkerror::InvalidParams)) {
                Answer(c, handler::UpdateUserPermissionTemplate(handler::JsonInt(*body, "media_permission"),
                                                                handler::JsonTexts(*body, "mediadb_list")));
              }
            }});
  httpserver::Group users = v.Sub("/api/v1/manager/user", admin);
  users.PUT("/create", {[](httpserver::Context& c) {
              if (auto body = BodyObjectOr(c, zelkerror::InvalidParams)) {
                Answer(c, handler::CreateUser(handler::DecodeUserCreateReq(*body)));
              }
            }});
  users.GET("/list", {[](httpserver::Context& c) { Answer(c, handler::GetUserList()); }});
  users.POST("/:guid", {[&state](httpserver::Context& c) {
               auto body = BodyObjectOr(c, zelkerror::InvalidParams);
               if (!body) return;
               // A null pointer means no user is known for this request; it must be checked before
               // its guid is read below.
               const handler::UserInfo* current = handler::CurrentUser(c);
               if (!current) return handler::respAuthFailed(c);
               // The path names the user to change, while the caller's guid and token are passed
               // along so the handler can tell who is asking.
               Answer(c, handler::UpdateUser(c.Param("guid"), handler::DecodeUserCreateReq(*body), current->Guid,
                                             handler::getToken(c), state.Logins()));
             }});
  users.DELETE("/:guid", {[&state](httpserver::Context& c) {
                 // The mutex and the login throttle belong to the shared state, so all delete
                 // requests use the same ones.
                 Answer(c, handler::DeleteUser(c.Param("guid"), state.UserDeleteMu(), state.Logins()));
               }});

  // An unreadable body is answered here as a failed login, while loginByPassword below calls it
  // invalid parameters.
  v.POST("/api/v1/login", {GatedLoginRoute(state, zelkerror::AuthFailed, handler::Login)});
  v.POST("/api/v1/auth", {[](httpserver::Context& c) {
           auto body = BodyObjectOr(c, zelkerror::InvalidParams);
           if (!body) return;
           const std::string source = JsonText(*body, "source");
           const std::string code = JsonText(*body, "code");
           // Both values are required before Auth is called; a body with only "source" ends here.
           if (source.empty() || code.empty()) return handler::respInvalidParams(c);
           Answer(c, handler::Auth(source, code, handler::DecodeLoginReq(*body, middleware::ClientIP(c))));
         }});
  v.PUT("/api/v1/logincode/generate", {[](httpserver::Context& c) { Answer(c, handler::GetLoginCode()); }});
  v.GET("/api/v1/logincode/:code", {[](httpserver::Context& c) {
          const std::string code = c.Param("code");
          if (code.empty()) return handler::respInvalidParams(c);
          Answer(c, handler::CheckLoginCode(code));
        }});
  // Registered on v and not on the user group despite its path: the group's signature and login
  // checks would shut out a client that is only now logging in.
  v.POST("/api/v1/user/loginByPassword", {GatedLoginRoute(state, zelkerror::InvalidParams, handler::LoginByPassword)});
}

}  // namespace zelk::web
