// Played marks and the play-state reports of a player. The reports answer
// 204 whatever they changed; only a body that is not a JSON object (or has
// members of the wrong type) gets 400.
#include <nlohmann/json.hpp>

#include "infra/zlog/zlog.h"
#include "internal/handler/request.h"
#include "internal/jellyfin/controller.h"
#include "internal/jellyfin/svc/context.h"
#include "internal/jellyfin/svc/playstate.h"

namespace zelk::jellyfin {
namespace {

// The report, or a 400 answered.
std::optional<svc::req::Playing> PlayStateBody(Context& c) {
  auto body = handler::BodyJSON(c);
  auto report = body ? svc::req::DecodePlaying(*body) : Expected<svc::req::Playing>(std::unexpected(body.error()));
  if (!report) {
    c.Status(400);
    return std::nullopt;
  }
  return std::move(*report);
}

// The report and its user; a 400 answered without either.
std::optional<std::pair<svc::req::Playing, std::string>> PlayStateReport(Context& c) {
  auto report = PlayStateBody(c);
  if (!report) return std::nullopt;
  auto user = svc::GetUserInfo(c);
  if (!user) {
    c.Status(400);
    return std::nullopt;
  }
  return std::pair{std::move(*report), user->Guid};
}

void PlayedMark(Context& c, bool watched) {
  auto user = svc::GetUserInfo(c);
  if (!user) return c.Status(400);
  const std::string mediaGuid = c.Param("mediaGuid");
  const svc::item::MarkOutcome outcome =
      watched ? svc::item::PlayedItems(user->Guid, mediaGuid) : svc::item::DeletePlayedItems(user->Guid, mediaGuid);
  // Success only for a mark that was written; an item the user may not see
  // is answered as one that does not exist.
  switch (outcome) {
    case svc::item::MarkOutcome::Done:
      return c.JSON(200, nlohmann::ordered_json(watched ? "Played success" : "Delete success"));
    case svc::item::MarkOutcome::NotFound:
      return c.Status(404);
    case svc::item::MarkOutcome::Failed:
      return c.Status(500);
  }
}

}  // namespace

void users::PlayedItems(Context& c) {
  PlayedMark(c, true);
}

void users::DeletePlayedItems(Context& c) {
  PlayedMark(c, false);
}

void sessions::Playing(Context& c) {
  // Nothing is recorded at the start: the first progress report makes the record.
  if (PlayStateBody(c)) c.Status(204);
}

void sessions::PlayingProgress(Context& c) {
  auto report = PlayStateReport(c);
  if (!report) return;
  const auto& [p, userGuid] = *report;
  if (svc::sessions::IsProgressEvent(p.EventName)) {
    // A failed write is logged below; the player has nothing to do about it.
    (void)svc::sessions::PlayingProgress(userGuid, p);
  } else {
    zlog::Debug("not support event name: {}", p.EventName);
  }
  c.Status(204);
}

void sessions::PlayingStopped(Context& c) {
  auto report = PlayStateReport(c);
  if (!report) return;
  svc::sessions::PlayingStopped(report->second, report->first);
  c.Status(204);
}

}  // namespace zelk::jellyfin
