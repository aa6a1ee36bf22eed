// The library administration routes and the item-delete route.
#include <nlohmann/json.hpp>

#include "infra/middleware/sign.h"
#include "internal/handler/mdb_admin.h"
#include "internal/handler/middleware.h"
#include "internal/handler/request.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/service/task/global_scan.h"
#include "internal/storage/user.h"
#include "internal/web/route.h"

namespace zelk::web {
namespace {

// The path's library guid; an empty one is answered -1 and comes back empty.
std::string MdbGuidParam(httpserver::Context& c) {
  // The answer is already written when this returns empty, so a caller must return at once and not
  // answer again.
  std::string guid = c.Param("guid");
  if (guid.empty()) handler::respError(c, zelkerror::InvalidParams);
  return guid;
}

// Reads an optional integer. An absent or null key is no error and leaves out as it was, so
// callers set their default first; false means the key holds something else, such as "3" or 1.5.
bool MdbInt(const nlohmann::json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

// Passes on the parse error or the decoder's own; the routes answer both as invalid parameters.
Expected<handler::MdbInfoReq> MdbBody(httpserver::Context& c) {
  auto body = handler::BodyJSON(c);
  if (!body) return std::unexpected(body.error());
  return handler::DecodeMdbInfoReq(*body);
}

// All or nothing: one bad entry discards the list, so a partial order is never applied. An empty
// list_sort array is valid and gives an empty list, which differs from nullopt.
std::optional<std::vector<handler::MdbSortDetail>> MdbDecodeSort(httpserver::Context& c) {
  auto body = handler::BodyJSON(c);
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("list_sort");
  if (it == body->end() || !it->is_array()) return std::nullopt;
  std::vector<handler::MdbSortDetail> list;
  for (const auto& e : *it) {
    handler::MdbSortDetail d;
    if (!e.is_object()) return std::nullopt;
    // An entry without a guid is kept with the default one rather than refused; only a guid that
    // isn't a text fails.
    if (auto g = e.find("guid"); g != e.end() && !g->is_null()) {
      if (!g->is_string()) return std::nullopt;
      d.Guid = g->get<std::string>();
    }
    if (!MdbInt(e, "sort_num", d.SortNum)) return std::nullopt;
    list.push_back(std::move(d));
  }
  return list;
}

}  // namespace

void mdbRoute(const httpserver::Group& v, handler::HandlerState& state) {
  httpserver::Group mdb = v.Sub("/api/v1/mdb", {middleware::ValidateFrontendSign, handler::CheckLogin});
  // The permission check is added route by route: those that change or scan libraries carry it,
  // while the list and the detail need just a login. A new route that alters a library has to name
  // it too.
  const httpserver::Handler perm = handler::CheckPermission("mdb_manager");
  mdb.PUT("/create", {perm, [&state](httpserver::Context& c) {
                        const std::string user = handler::getUserGuid(c);
                        if (user.empty()) return;
                        auto req = MdbBody(c);
                        if (!req) return handler::respInvalidParams(c);
                        handler::Answer(c, handler::CreateMdb(state.LibraryJobs(), user, std::move(*req)));
                      }});
  mdb.GET("/list", {[](httpserver::Context& c) {
            const std::string user = handler::getUserGuid(c);
            if (!user.empty()) handler::Answer(c, handler::GetMdbList(user));
          }});
  mdb.POST("/scan/:guid", {perm, [](httpserver::Context& c) {
                             const std::string guid = MdbGuidParam(c);
                             if (guid.empty()) return;
                             // A body that cannot be read asks for every folder.
                             std::vector<std::string> dirs;
                             if (auto body = handler::BodyJSON(c);
                                 body && body->is_object() && !handler::ReadJsonTexts(*body, "dir_list", dirs)) {
                               dirs.clear();
                             }
                             handler::Answer(c, handler::ScanMdb(guid, dirs));
                           }});
  mdb.GET("/:guid", {[](httpserver::Context& c) {
            const std::string guid = MdbGuidParam(c);
            // The user is looked up only when there is a guid, because MdbGuidParam has by then
            // answered the request and a second answer must not follow.
            const std::string user = guid.empty() ? std::string() : handler::getUserGuid(c);
            if (!user.empty()) handler::Answer(c, handler::GetMDBDetail(guid, user));
          }});
  mdb.POST("/scanall", {perm, [](httpserver::Context& c) { handler::Answer(c, task::StartGlobalScan()); }});
  mdb.POST("/setSort", {perm, [](httpserver::Context& c) {
                          auto list = MdbDecodeSort(c);
                          if (!list) return handler::respError(c, zelkerror::InvalidParams);
                          handler::Answer(c, handler::SortMdb(*list));
                        }});
  mdb.POST("/:guid", {perm, [&state](httpserver::Context& c) {
                        const std::string guid = MdbGuidParam(c);
                        if (guid.empty()) return;
                        auto req = MdbBody(c);
                        if (!req) return handler::respInvalidParams(c);
                        // The guid in the path wins over one in the body, so the library updated
                        // is the one the URL names.
                        req->Guid = guid;
                        handler::Answer(c, handler::UpdateMdb(state.LibraryJobs(), std::move(*req)));
                      }});
  mdb.DELETE("/:guid", {perm, [&state](httpserver::Context& c) {
                          const std::string guid = MdbGuidParam(c);
                          if (!guid.empty()) handler::Answer(c, handler::RemoveMdb(state.LibraryJobs(), guid));
                        }});
}

void itemDeleteRoute(const httpserver::Group& v) {
  httpserver::Group item = v.Sub("/api/v1/item", {middleware::ValidateFrontendSign, handler::CheckLogin});
  item.DELETE("/:guid", {[](httpserver::Context& c) {
                const handler::UserInfo* current = handler::CurrentUser(c);
                // The admin mark is read from the stored user and not from the login data, so the
                // current record decides. A user no longer in storage is refused like a non-admin,
                // before the body is looked at.
                const auto user = current ? storage::GetUserByGuid(current->Guid) : std::nullopt;
                if (!user || user->IsAdmin != 1) return handler::respError(c, zelkerror::PermissionError);
                auto body = handler::BodyJSON(c);
                std::int64_t deleteFile = 0;
                std::int64_t logicDelete = 0;
                std::vector<std::string> mediaGuids;
                // The flags are optional and default to 0, but the body must be a JSON object. The
                // keys are matched with their exact letter case, "LogicDelete" included.
                if (!body || !body->is_object() || !MdbInt(*body, "delete_file", deleteFile) ||
                    !MdbInt(*body, "LogicDelete", logicDelete) ||
                    !handler::ReadJsonTexts(*body, "media_guids", mediaGuids)) {
                  return handler::respInvalidParams(c);
                }
                // Without file deletion the delete is forced to be a logical one. A body with
                // delete_file 0 and LogicDelete 0 goes on as 0 and 1; with delete_file 1 alone it
                // goes on as 1 and 0.
                if (deleteFile == 0) logicDelete = 1;
                const std::string guid = MdbGuidParam(c);
                if (guid.empty()) return;
                // The prefix sends file-view entries to their own handler; both handlers take the
                // same arguments.
                if (guid.starts_with("fv_")) {
                  return handler::Answer(c, handler::DeleteItemForFileView(guid, deleteFile, logicDelete, mediaGuids));
                }
                handler::Answer(c, handler::DeleteItem(guid, deleteFile, logicDelete, mediaGuids));
              }});
}

}  // namespace zelk::web
