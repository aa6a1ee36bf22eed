// The item queries: lists, single items, latest, resume, playback
// information, virtual folders, people, seasons, episodes and next up. A
// query that cannot be read (a number or flag that does not parse) and a
// failed service answer 400 with an empty body; an id that names nothing the
// user may see (an unknown or stale item, media file, series or season)
// answers 404, since players read a null body as an item. The legacy routes
// under /Users/:userId read the same keys as the newer ones.
#include <nlohmann/json.hpp>

#include "internal/jellyfin/controller.h"
#include "internal/jellyfin/svc/context.h"
#include "internal/jellyfin/svc/item_query.h"
#include "internal/jellyfin/svc/item_req.h"
#include "internal/model/zelkerror/zelkerror.h"

namespace zelk::jellyfin {
namespace {

// Answers a record's JSON text (the records write text directly: a page of
// items is too large to build as a document first).
void ItemsAnswer(Context& c, std::string text) {
  c.String(200, std::move(text), "application/json; charset=utf-8");
}

// The current user's guid; answers 400 when there is none.
std::optional<std::string> ItemsUser(Context& c) {
  auto user = svc::GetUserInfo(c);
  if (!user) {
    c.Status(400);
    return std::nullopt;
  }
  return user->Guid;
}

void ItemsList(Context& c) {
  auto q = svc::req::BindItems(svc::QueryOf(c));
  if (!q) return c.Status(400);
  auto user = ItemsUser(c);
  if (!user) return;
  ItemsAnswer(c, svc::GetByUid(*user, *q).ToText());
}

void ItemsOne(Context& c, const std::string& id) {
  auto user = ItemsUser(c);
  if (!user) return;
  auto item = svc::GetByUidAndItemId(*user, id);
  if (!item) return c.Status(404);
  ItemsAnswer(c, item->ToText());
}

void ItemsLatest(Context& c) {
  auto q = svc::req::BindLatest(svc::QueryOf(c));
  if (!q) return c.Status(400);
  auto user = ItemsUser(c);
  if (!user) return;
  auto items = svc::GetLatestItems(*user, *q);
  if (!items) return c.Status(400);
  svc::JsonText out;
  out.BeginArray();
  for (const auto& it : *items) it.Write(out);
  out.EndArray();
  ItemsAnswer(c, out.Take());
}

void ItemsResume(Context& c) {
  auto q = svc::req::BindResume(svc::QueryOf(c));
  if (!q) return c.Status(400);
  auto user = ItemsUser(c);
  if (!user) return;
  ItemsAnswer(c, svc::GetResumeItems(*user, *q).ToText());
}

}  // namespace

void users::GetItems(Context& c) {
  ItemsList(c);
}
void items::GetItems(Context& c) {
  ItemsList(c);
}
void users::GetItemsById(Context& c) {
  ItemsOne(c, c.Param("mediaGuid"));
}
void items::GetItemById(Context& c) {
  ItemsOne(c, c.Param("itemId"));
}
void users::GetLatestItems(Context& c) {
  ItemsLatest(c);
}
void items::GetLatest(Context& c) {
  ItemsLatest(c);
}
void users::GetResumeItems(Context& c) {
  ItemsResume(c);
}
void userItems::GetResume(Context& c) {
  ItemsResume(c);
}

void items::GetPlaybackInfo(Context& c) {
  // "UserId" and a POST body are accepted and change nothing.
  auto user = ItemsUser(c);
  if (!user) return;
  auto info = svc::GetPlaybackInfo(*user, c.Param("itemId"));
  if (!info) {
    const auto code = info.error().Code();
    const bool unknown = code == zelkerror::NotFound.Code || code == zelkerror::FileNotExist.Code;
    return c.Status(unknown ? 404 : 400);
  }
  ItemsAnswer(c, info->ToText());
}

void library::GetVirtualFolders(Context& c) {
  auto user = ItemsUser(c);
  if (!user) return;
  auto folders = svc::GetVirtualFolders(*user);
  if (!folders) return c.Status(400);
  svc::OJson out = svc::OJson::array();
  for (const auto& f : *folders) out.push_back(f.ToJson());
  c.JSON(200, out);
}

void persons::Get(Context& c) {
  auto q = svc::req::BindPersons(svc::QueryOf(c));
  if (!q) return c.Status(400);
  auto user = ItemsUser(c);
  if (!user) return;
  ItemsAnswer(c, svc::GetPersons(*user, *q).ToText());
}

void shows::GetNextUp(Context& c) {
  if (!svc::req::BindNextUp(svc::QueryOf(c))) return c.Status(400);
  ItemsAnswer(c, svc::showsResp::NextUp{}.ToText());
}

void shows::GetSeasons(Context& c) {
  if (!svc::req::BindNextUp(svc::QueryOf(c))) return c.Status(400);
  auto user = ItemsUser(c);
  if (!user) return;
  auto seasons = svc::GetSeasons(*user, c.Param("seriesId"));
  if (!seasons) return c.Status(404);
  ItemsAnswer(c, seasons->ToText());
}

void shows::GetEpisodes(Context& c) {
  auto q = svc::req::BindNextUp(svc::QueryOf(c));
  if (!q) return c.Status(400);
  auto user = ItemsUser(c);
  if (!user) return;
  auto episodes = svc::GetEpisodes(*user, c.Param("seriesId"), *q);
  if (!episodes) return c.Status(404);
  ItemsAnswer(c, episodes->ToText());
}

}  // namespace zelk::jellyfin
