// Pictures of items, people and libraries, addressed by the tag the item and
// view answers hand out, or by the path's id when the player sends no tag. A
// library's picture is a collage of its posters.
// A user sees only pictures of items and libraries they may access; others
// get the same answer as an unknown id.
#include <chrono>

#include <nlohmann/json.hpp>

#include "infra/keylock/keylock.h"
#include "infra/zlog/zlog.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/handler/media_delivery.h"
#include "internal/handler/media_image.h"
#include "internal/jellyfin/collage.h"
#include "internal/jellyfin/controller.h"
#include "internal/jellyfin/svc/context.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/image/image.h"
#include "internal/service/mdb/mdb.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/media_file.h"
#include "internal/storage/person.h"
#include "internal/storage/user_right.h"

namespace zelk::jellyfin {
namespace {

constexpr std::chrono::seconds kCollageLifetime{300};

void ImageMessage(Context& c, const std::string& message) {
  c.JSON(404, nlohmann::ordered_json{{"message", message}});
}

void SendCollageJpeg(Context& c, const handler::HandlerState& state, const zelkimage::Image& collage,
                     const std::string& failure) {
  std::string jpeg;
  const auto& encoder = state.Options().collageEncoder;
  if (auto s = encoder ? encoder(collage, jpeg) : EncodeCollage(collage, jpeg); !s) {
    zlog::Error("encode collage error : {}", s.error().Text());
    return ImageMessage(c, failure);
  }
  handler::respBytes(c, std::move(jpeg), "image/jpeg");
}

void LibraryCollage(Context& c, handler::HandlerState& state, const model::MdbInfo& library) {
  const std::string& guid = library.Guid;
  // Requests for one library wait for each other, so one composes and the
  // rest find the result in the cache.
  keylock::Lock lock = keylock::LockNamed("concat_image_lock_" + guid);
  const std::string key = "concat_image:" + guid;
  if (auto cached = zelkcache::Get<zelkimage::Image>(key)) {
    return SendCollageJpeg(c, state, *cached, "failed to encode cached image, guid: " + guid);
  }
  std::vector<std::string> paths;
  for (const auto& poster : library.Posters) paths.push_back(zelkimage::GetImageFullFilePath(poster));
  auto collage = HorizontalConcatImages(paths);
  if (!collage) {
    zlog::Error("concat images of library {} error : {}", guid, collage.error().Text());
    c.String(404, "", "");
    c.Response().headers.erase("Content-Type");
    return;
  }
  state.CollagesComposed().fetch_add(1);
  zelkcache::Set(key, *collage, kCollageLifetime);
  SendCollageJpeg(c, state, *collage, "failed to encode image, guid: " + guid);
}

std::string ItemImagePath(const std::string& type, const std::string& id, bool person) {
  if (type == "Primary") {
    if (!person) return image::GetPosterFilePath(id);
    auto p = storage::GetPersonByGuid(id);
    return p ? p->ProfilePath : std::string();
  }
  if (type == "Backdrop") {
    storage::SqlLimitReq columns{.Columns = {"backdrops"}};
    auto item = storage::GetItemColumns(id, &columns);
    if (item && !item->Backdrops.empty()) return item->Backdrops;
    return image::GetPosterFilePath(id);
  }
  return {};
}

// Whether `text` has the form of the views' Etag, "2026-12-14T10:05:00.0000000Z".
bool ImageIsEtag(std::string_view text) {
  static constexpr std::string_view kForm = "0000-00-00T00:00:00.0000000Z";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == '0' ? !digit : text[i] != kForm[i]) return false;
  }
  return true;
}

// The id a picture tag names. A library's tag is its guid, "-" and the views'
// Etag: the guid is kept whole, "-" in it too. Other tags name the id before
// their first "-". Without a tag the path names it: the item's "Id", which
// for a playable item is its media file's guid, so that names the file's item.
std::string ImageIdOfTag(const std::string& tag, const std::string& pathId) {
  if (tag.empty()) {
    auto media = storage::GetItem(pathId) ? std::nullopt : storage::GetItemMediaByGuid(pathId);
    return media ? media->ItemGuid : pathId;
  }
  if (const auto dash = tag.size() > 29 ? tag.size() - 29 : std::string::npos;
      dash != std::string::npos && tag[dash] == '-' && ImageIsEtag(std::string_view(tag).substr(dash + 1)))
    return tag.substr(0, dash);
  return tag.substr(0, tag.find('-'));
}

}  // namespace

void items::GetImage(Context& c, handler::HandlerState& state) {
  const std::string tag = svc::QueryOf(c)("tag");
  const bool person = tag.substr(0, tag.find('-')) == "Person";
  const std::string id = person ? c.Param("itemId") : ImageIdOfTag(tag, c.Param("itemId"));
  const std::string notFound = "poster not found, guid: " + id;
  auto user = svc::GetUserInfo(c);
  const std::string userGuid = user ? user->Guid : std::string();

  if (auto library = mdbcache::Single::GetByGuid(id)) {
    if (mdb::GetUserAccessItemGuid(userGuid, id).empty()) return ImageMessage(c, notFound);
    return LibraryCollage(c, state, *library);
  }
  // People belong to no library; their pictures are everyone's.
  const bool mayAccess = person ? c.Param("type") == "Primary" || storage::UserMayAccessItem(userGuid, id)
                                : storage::UserMayAccessItem(userGuid, id);
  const std::string path = mayAccess ? ItemImagePath(c.Param("type"), id, person) : std::string();
  if (path.empty()) return ImageMessage(c, notFound);
  handler::ResizeImage(state, 0, 0, -1, path, c);
}

}  // namespace zelk::jellyfin
