// The task and schedule administration routes.
#include <nlohmann/json.hpp>

#include "infra/middleware/sign.h"
#include "internal/handler/middleware.h"
#include "internal/handler/request.h"
#include "internal/handler/task_admin.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/web/route.h"

namespace zelk::web {
namespace {

// The HTTP status is 200 for errors too; clients tell success from failure by the body.
void AnswerTask(httpserver::Context& c, const model::Result& r) {
  c.JSON(200, r.ToJson());
}

// The body as an object whose named members hold the expected JSON types;
// anything else is answered -1 and comes back empty.
std::optional<nlohmann::json> TaskBody(httpserver::Context& c, std::initializer_list<const char*> texts,
                                       std::initializer_list<const char*> numbers) {
  // Once ok turns false the loops stop at their first test, so the body is never searched when it
  // is absent or not an object.
  auto body = handler::BodyJSON(c);
  bool ok = body && body->is_object();
  for (const char* key : texts) {
    if (!ok) break;
    auto it = body->find(key);
    // Absent and null both pass, so {"guid": null} is accepted and later read as empty text, while
    // {"guid": 5} is refused.
    ok = it == body->end() || it->is_null() || it->is_string();
  }
  for (const char* key : numbers) {
    if (!ok) break;
    auto it = body->find(key);
    // Whole numbers only: 2 passes, 2.0 and "2" are refused.
    ok = it == body->end() || it->is_null() || it->is_number_integer();
  }
  if (!ok) {
    AnswerTask(c, model::NewZelkError(zelkerror::InvalidParams.Code, zelkerror::InvalidParams.Msg));
    return std::nullopt;
  }
  return std::move(*body);
}

// Absent, null and wrongly typed members all come back as empty text, so the handlers cannot tell
// a missing value from an empty one.
std::string TaskText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing number reads as 0: a detail list asked for without "page" is passed page 0 and page
// size 0.
std::int64_t TaskInt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

// The handlers keep a reference to the state, which therefore must outlive the server's routes.
void taskRoute(const httpserver::Group& v, handler::HandlerState& state) {
  // Login comes before the permission, which is judged for the logged-in user.
  httpserver::Group tasks = v.Sub("/api/v1/task", {handler::CheckLogin, handler::CheckPermission("task_manager")});
  tasks.GET("/running", {[&state](httpserver::Context& c) { AnswerTask(c, handler::GetRunningTask(state)); }});
  tasks.GET("/uselessList",
            {[](httpserver::Context& c) { AnswerTask(c, handler::GetUselessList(c.Query("mdb_guid"))); }});
  tasks.POST("/removeUseless", {[](httpserver::Context& c) {
               const std::string user = handler::getUserGuid(c);
               if (user.empty()) return;
               // When the check fails, TaskBody has already sent the answer, so the handler just
               // ends; a second answer must not be added here.
               if (auto body = TaskBody(c, {"mdb_guid"}, {"remove_type"})) {
                 AnswerTask(c,
                            handler::RemoveUseless(user, TaskText(*body, "mdb_guid"), TaskInt(*body, "remove_type")));
               }
             }});
  tasks.POST("/stop", {[](httpserver::Context& c) {
               if (auto body = TaskBody(c, {"guid", "type"}, {})) {
                 AnswerTask(c, handler::StopTask(TaskText(*body, "guid"), TaskText(*body, "type")));
               }
             }});
  tasks.POST("/detailList", {[](httpserver::Context& c) {
               // Members not named in these lists are not type-checked; a handler that reads a new
               // one must name it here to have a wrong type refused.
               if (auto body = TaskBody(c, {"guid", "type"}, {"page", "page_size"})) {
                 AnswerTask(c, handler::GetTaskDetailList(TaskText(*body, "guid"), TaskText(*body, "type"),
                                                          TaskInt(*body, "page"), TaskInt(*body, "page_size")));
               }
             }});
  // A subgroup adds its checks after its parent's, so a schedule request passes login, permission,
  // signature and administrator in that order.
  httpserver::Group schedule = tasks.Sub("/schedule", {middleware::ValidateFrontendSign, handler::CheckAdmin});
  schedule.GET("/list", {[](httpserver::Context& c) { AnswerTask(c, handler::GetScheduleList()); }});
  schedule.POST("/set", {[&state](httpserver::Context& c) {
                  if (auto body = TaskBody(c, {"task_switch"}, {})) {
                    AnswerTask(c, handler::SetTaskSwitch(state, TaskText(*body, "task_switch")));
                  }
                }});
  schedule.POST("/getSetting", {[](httpserver::Context& c) { AnswerTask(c, handler::GetTaskSwitch()); }});
}

}  // namespace zelk::web
