/*
 * Stores download tasks, one row per guid lookup, and stamps their times in milliseconds. Reads
 * and writes go through the shared kit helpers, with the mapping translating between rows and
 * DownloadTask. Single-task operations share one guid filter, while the expiry query selects by
 * creation time.
 */
#include "internal/storage/download_task.h"

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/storage/kit.h"
#include "internal/storage/storage.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

db::Filter ByGuid(const std::string& guid) {
  return db::Filter("guid = ?", {db::Value(guid)});
}

}  // namespace

// Field and column names differ in one place: Type is stored in the direct_download column.
const db::Mapping<DownloadTask>& DownloadTaskMapping() {
  static const db::Mapping<DownloadTask> m(
      tables::DownloadTask(),
      {db::Col("guid", &DownloadTask::Guid), db::Col("media_guid", &DownloadTask::MediaGuid),
       db::Col("user_guid", &DownloadTask::UserGuid), db::Col("resolution", &DownloadTask::Resolution),
       db::Col("media_file", &DownloadTask::MediaFile), db::Col("output_file", &DownloadTask::OutputFile),
       db::Col("status", &DownloadTask::Status), db::Col("direct_download", &DownloadTask::Type),
       db::Col("create_time", &DownloadTask::CreateTime), db::Col("update_time", &DownloadTask::UpdateTime)});
  return m;
}

// Both times are overwritten in the caller's task, so values set beforehand are lost and the
// caller sees the stamped ones afterwards.
Status CreateDownloadTask(DownloadTask& task) {
  const std::int64_t now = clock::NowMillis();
  task.CreateTime = now;
  task.UpdateTime = now;
  return kit::Write([&](db::Conn& c) { return db::Insert(c, DownloadTaskMapping(), task); },
                    "create download task error : {}");
}

std::optional<DownloadTask> GetDownloadTask(const std::string& guid) {
  return kit::FirstWhere(DownloadTaskMapping(), ByGuid(guid));
}

std::vector<DownloadTask> GetExpireDownloadTaskList(std::int64_t beforeMillis) {
  db::Select q(tables::DownloadTask());
  // The comparison is strict, so a task created exactly at beforeMillis is not yet included. One
  // call returns at most ExpireDownloadTaskLimit tasks; a larger backlog takes several rounds of
  // deleting and asking again.
  q.Where("create_time < ?", {db::Value(beforeMillis)}).Limit(ExpireDownloadTaskLimit);
  return kit::List(DownloadTaskMapping(), q, "get expire task list error : {}");
}

Status DelDownloadTask(const std::string& guid) {
  return kit::Write([&](db::Conn& c) { return db::Delete(c, tables::DownloadTask(), ByGuid(guid)); },
                    "delete downlod task error : {}");
}

Status UpdateDownloadTask(const std::string& guid, std::map<std::string, db::Value>& set) {
  // This writes into the caller's map: update_time is added, or replaced if the caller had set it,
  // and stays there after the call.
  set["update_time"] = db::Value(clock::NowMillis());
  return kit::Write([&](db::Conn& c) { return db::UpdateColumns(c, tables::DownloadTask(), set, ByGuid(guid)); },
                    "update download task error : {}");
}

}  // namespace zelk::storage
