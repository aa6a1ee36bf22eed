#include "internal/service/activity/store.h"

namespace zelk::activity {

namespace {

using db::Default;
using db::Index;
using db::Int;
using db::NotNull;
using db::TableDef;
using db::Text;
using db::Unique;

TableDef Make(std::string name, std::vector<db::ColumnDef> cols, std::vector<db::IndexDef> idx) {
  TableDef t;
  t.name = std::move(name);
  t.columns = std::move(cols);
  t.indexes = std::move(idx);
  // No table has a primary key; "the first row" is the one with the lowest
  // value of the first column (the token, the code).
  t.first = db::FirstOrder::FirstColumn;
  return t;
}

db::ColumnDef StatusColumn() {
  return Default(Int("status"), db::Value(StatusUsable));
}

}  // namespace

const db::IndexDef& TokenTimeIndex() {
  static const db::IndexDef i = Index("idx_token_update_time", {"token", "update_time"});
  return i;
}

const TableDef& UserTokenTable() {
  static const TableDef t = Make("user_token",
                                 {Text("token"), Text("user_guid"), Text("ip"), Text("device"), Text("device_id"),
                                  Text("app_name"), StatusColumn(), Int("create_time"), Int("update_time")},
                                 {Unique("uk_token_user", {"token", "user_guid"})});
  return t;
}

const TableDef& LoginCodeTable() {
  static const TableDef t =
      Make("login_code", {NotNull(Text("code")), Text("token"), StatusColumn(), Int("create_time"), Int("update_time")},
           {Unique("uk_login_code", {"code"}), Index("idx_login_code_token", {"token"})});
  return t;
}

// A row goes in for every logged-in request, and every index is written with
// it: the log keeps only the indexes its reads use, the token's newest entry
// (token and time) and the expiry (time). Lookups by token alone are served
// by the first of them, and nothing looks entries up by user.
const TableDef& UserActivityLogTable() {
  static const TableDef t =
      Make("user_activity_log",
           {Text("token"), Text("user_guid"), Text("path"), Text("ip"), Int("create_time"), Int("update_time")},
           {Index("idx_update_time", {"update_time"}), TokenTimeIndex()});
  return t;
}

const std::vector<std::string_view>& RetiredLogIndexes() {
  static const std::vector<std::string_view> names = {"idx_token", "idx_useractivity_user_guid"};
  return names;
}

const db::Mapping<UserToken>& UserTokenMapping() {
  static const db::Mapping<UserToken> m(
      UserTokenTable(),
      {db::Col("token", &UserToken::Token), db::Col("user_guid", &UserToken::UserGuid), db::Col("ip", &UserToken::Ip),
       db::Col("device", &UserToken::Device), db::Col("device_id", &UserToken::DeviceId),
       db::Col("app_name", &UserToken::AppName), db::Col("status", &UserToken::Status),
       db::Col("create_time", &UserToken::CreateTime), db::Col("update_time", &UserToken::UpdateTime)});
  return m;
}

const db::Mapping<LoginCode>& LoginCodeMapping() {
  static const db::Mapping<LoginCode> m(
      LoginCodeTable(),
      {db::Col("code", &LoginCode::Code), db::Col("token", &LoginCode::Token), db::Col("status", &LoginCode::Status),
       db::Col("create_time", &LoginCode::CreateTime), db::Col("update_time", &LoginCode::UpdateTime)});
  return m;
}

const db::Mapping<UserActivityLog>& UserActivityLogMapping() {
  static const db::Mapping<UserActivityLog> m(
      UserActivityLogTable(),
      {db::Col("token", &UserActivityLog::Token), db::Col("user_guid", &UserActivityLog::UserGuid),
       db::Col("path", &UserActivityLog::Path), db::Col("ip", &UserActivityLog::Ip),
       db::Col("create_time", &UserActivityLog::CreateTime), db::Col("update_time", &UserActivityLog::UpdateTime)});
  return m;
}

}  // namespace zelk::activity
