/*
 * Reads who is calling from a Jellyfin player's request and checks the login before a handler
 * runs. The fields come from an authorization header, while the token may also come from a header
 * of its own or from the query. Both entry points store what they find in the request context, but
 * only CheckLogin requires a valid token and sets the current user. A header that cannot be used
 * answers 400, and a missing or invalid token answers 401.
 */
#include "internal/jellyfin/middleware.h"

#include <nlohmann/json.hpp>

#include "infra/textx/textx.h"
#include "internal/handler/middleware.h"
#include "internal/handler/token.h"
#include "internal/jellyfin/svc/context.h"

namespace zelk::jellyfin {
namespace {

constexpr std::string_view kMissing = "X-Emby-Authorization is missing";

// The callers simply return after this, so the Abort is what ends the request's handling.
void AnswerCheckFailure(httpserver::Context& c, int status, std::string_view message) {
  c.JSON(status, nlohmann::ordered_json{{"error", message}});
  c.Abort();
}

// An empty value is not stored, so a field the player left out stays unset.
void PutHeaderValue(httpserver::Context& c, std::string_view key, const std::string& value) {
  if (!value.empty()) c.Set(std::string(key), value);
}

}  // namespace

// Splits the text at ", " into key="value" parts; unknown keys are skipped, and the last of a
// repeated key wins. `MediaBrowser Client="Web", Token="abc"` gives Client Web and Token abc. Only
// an empty header fails, so a result may still lack a token.
Expected<AuthHeader> ParseAuthHeaderText(std::string_view header, std::string_view embyToken) {
  if (header.empty()) return Fail(std::string(kMissing));
  if (header.starts_with("MediaBrowser ")) header.remove_prefix(13);
  if (header.starts_with("Emby ")) header.remove_prefix(5);
  AuthHeader out;
  std::string embyClient;
  while (true) {
    const std::size_t end = header.find(", ");
    const std::string_view part = header.substr(0, end);
    if (const std::size_t eq = part.find('='); eq != std::string_view::npos) {
      const std::string_view key = part.substr(0, eq);
      const std::string value(textx::TrimAscii(part.substr(eq + 1), "\""));
      if (key == "Token")
        out.Token = value;
      else if (key == "Version")
        out.Version = value;
      else if (key == "DeviceId")
        out.DeviceId = value;
      else if (key == "Client")
        out.Client = value;
      else if (key == "Device")
        out.Device = value;
      else if (key == "Emby Client")
        embyClient = value;
    }
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 2);
  }
  // The header's own token wins; the one sent outside it only fills the gap.
  if (out.Token.empty()) out.Token = std::string(embyToken);
  // Kept aside until the loop ends so that it replaces "Client" whichever of the two came first.
  if (!embyClient.empty()) out.Client = std::move(embyClient);
  return out;
}

std::string AuthHeaderText(const httpserver::Context& c) {
  std::string text = c.Header("X-Emby-Authorization");
  if (!text.empty()) return text;
  text = c.Header("Authorization");
  // Only this scheme carries the fields; a bearer token or the application
  // API's own header is no Jellyfin header.
  constexpr std::string_view kScheme = "MediaBrowser ";
  if (!textx::StartsWithIgnoreAsciiCase(text, kScheme)) return {};
  // The scheme is matched in any case but written back in this exact form, because
  // ParseAuthHeaderText strips only this spelling.
  return "MediaBrowser " + text.substr(kScheme.size());
}

// The first non-empty value wins, headers before the query.
std::string TokenOutsideHeader(const httpserver::Context& c) {
  for (const char* name : {"X-Emby-Token", "X-MediaBrowser-Token"})
    if (std::string token = c.Header(name); !token.empty()) return token;
  const auto query = svc::QueryOf(c);
  for (const char* key : {"api_key", "ApiKey"})
    if (std::string token = query(key); !token.empty()) return token;
  return {};
}

Status parseAuthHeader(httpserver::Context& c) {
  const std::string header = AuthHeaderText(c);
  const std::string token = TokenOutsideHeader(c);
  // A player that can send no header at all (a picture or video element)
  // still names its token.
  auto parsed = header.empty() && !token.empty() ? Expected<AuthHeader>(AuthHeader{.Token = token})
                                                 : ParseAuthHeaderText(header, token);
  if (!parsed) return Fail(parsed.error());
  PutHeaderValue(c, svc::kTokenKey, parsed->Token);
  PutHeaderValue(c, svc::kVersionKey, parsed->Version);
  PutHeaderValue(c, svc::kDeviceIdKey, parsed->DeviceId);
  PutHeaderValue(c, svc::kClientKey, parsed->Client);
  PutHeaderValue(c, svc::kDeviceKey, parsed->Device);
  return {};
}

void ParseHeader(httpserver::Context& c) {
  if (auto s = parseAuthHeader(c); !s) AnswerCheckFailure(c, 400, s.error().Text());
}

// Parses the header itself, so it does not depend on ParseHeader having run.
void CheckLogin(httpserver::Context& c) {
  if (auto s = parseAuthHeader(c); !s) return AnswerCheckFailure(c, 400, s.error().Text());
  const std::string token = svc::ContextText(c, svc::kTokenKey);
  if (token.empty()) return AnswerCheckFailure(c, 401, "Token is missing");
  handler::TokenCheck check = handler::CheckTokenValid(token);
  if (check.Status != loginstatus::Valid || !check.User) return AnswerCheckFailure(c, 401, "Invalid token");
  handler::SingleUpdateUserLastLoginTime(check.User->Guid);
  // Its requests write no log rows: the token's row notes its use.
  handler::SingleNoteTokenUse(token);
  // Comes last because it moves the user away, and the guid is still needed above.
  handler::SetCurrentUser(c, std::move(*check.User));
}

}  // namespace zelk::jellyfin
