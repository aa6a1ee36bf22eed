// The item queries: lists, single items, latest, resume, playback
// information, virtual folders, people, seasons, episodes and next up. A
// query that cannot be read (a required key missing, a number that does not
// parse) and a failed service answer 400 with an empty body.
#include <nlohmann/json.hpp>

#include "internal/jellyfin/controller.h"
#include "internal/jellyfin/svc/context.h"
#include "internal/jellyfin/svc/item_query.h"
#include "internal/jellyfin/svc/item_req.h"

namespace zelk::jellyfin {
namespace {

using svc::req::KeyCase;

svc::req::QueryLookup QueryOf(const Context& c) {
  return [&c](std::string_view key) { return c.Query(key); };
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

void ItemsList(Context& c, KeyCase keys) {
  auto q = svc::req::BindItems(QueryOf(c), keys);
  if (!q) return c.Status(400);
  auto user = ItemsUser(c);
  if (!user) return;
  c.JSON(200, svc::GetByUid(*user, *q).ToJson());
}

void ItemsOne(Context& c, const std::string& id) {
  auto user = ItemsUser(c);
  if (!user) return;
  auto item = svc::GetByUidAndItemId(*user, id);
  c.JSON(200, item ? item->ToJson() : svc::OJson(nullptr));
}

void ItemsLatest(Context& c, KeyCase keys) {
  auto q = svc::req::BindLatest(QueryOf(c), keys);
  if (!q) return c.Status(400);
  auto user = ItemsUser(c);
  if (!user) return;
  auto items = svc::GetLatestItems(*user, *q);
  if (!items) return c.Status(400);
  svc::OJson out = svc::OJson::array();
  for (const auto& it : *items) out.push_back(it.ToJson());
  c.JSON(200, out);
}

void ItemsResume(Context& c, KeyCase keys) {
  auto q = svc::req::BindResume(QueryOf(c), keys);
  if (!q) return c.Status(400);
  auto user = ItemsUser(c);
  if (!user) return;
  c.JSON(200, svc::GetResumeItems(*user, *q).ToJson());
}

}  // namespace

void users::GetItems(Context& c) {
  ItemsList(c, KeyCase::Pascal);
}
void items::GetItems(Context& c) {
  ItemsList(c, KeyCase::Camel);
}
void users::GetItemsById(Context& c) {
  ItemsOne(c, c.Param("mediaGuid"));
}
void items::GetItemById(Context& c) {
  ItemsOne(c, c.Param("itemId"));
}
void users::GetLatestItems(Context& c) {
  ItemsLatest(c, KeyCase::Pascal);
}
void items::GetLatest(Context& c) {
  ItemsLatest(c, KeyCase::Camel);
}
void users::GetResumeItems(Context& c) {
  ItemsResume(c, KeyCase::Pascal);
}
void userItems::GetResume(Context& c) {
  ItemsResume(c, KeyCase::Camel);
}

void items::GetPlaybackInfo(Context& c) {
  // "UserId" and a POST body are accepted and change nothing.
  auto user = ItemsUser(c);
  if (!user) return;
  auto info = svc::GetPlaybackInfo(*user, c.Param("itemId"));
  if (!info) return c.Status(400);
  c.JSON(200, info->ToJson());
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
  auto q = svc::req::BindPersons(QueryOf(c));
  if (!q) return c.Status(400);
  auto user = ItemsUser(c);
  if (!user) return;
  c.JSON(200, svc::GetPersons(*user, *q).ToJson());
}

void shows::GetNextUp(Context& c) {
  if (!svc::req::BindNextUp(QueryOf(c), KeyCase::Pascal)) return c.Status(400);
  c.JSON(200, svc::showsResp::NextUp{}.ToJson());
}

void shows::GetSeasons(Context& c) {
  if (!svc::req::BindNextUp(QueryOf(c), KeyCase::Pascal)) return c.Status(400);
  auto user = ItemsUser(c);
  if (!user) return;
  c.JSON(200, svc::GetSeasons(*user, c.Param("seriesId")).ToJson());
}

void shows::GetEpisodes(Context& c) {
  // Older clients send the record's own key names, newer ones camel case;
  // the second reading is used when the first fails or names no season.
  auto q = svc::req::BindNextUp(QueryOf(c), KeyCase::Pascal);
  if (!q || q->SeasonId.empty()) {
    q = svc::req::BindNextUp(QueryOf(c), KeyCase::Camel);
    if (!q) return c.Status(400);
  }
  auto user = ItemsUser(c);
  if (!user) return;
  auto episodes = svc::GetEpisodes(*user, c.Param("seriesId"), *q);
  c.JSON(200, episodes ? episodes->ToJson() : svc::OJson(nullptr));
}

}  // namespace zelk::jellyfin
