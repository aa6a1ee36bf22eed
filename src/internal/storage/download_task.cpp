#include "internal/storage/download_task.h"

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/storage/db/mapper.h"
#include "internal/storage/storage.h"
#include "internal/storage/tables.h"

namespace zelk::storage {

namespace {

db::Filter ByGuid(const std::string& guid) {
  return db::Filter("guid = ?", {db::Value(guid)});
}

}  // namespace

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

Status CreateDownloadTask(DownloadTask& task) {
  const std::int64_t now = clock::NowMillis();
  task.CreateTime = now;
  task.UpdateTime = now;
  auto lease = LibraryDB().Acquire();
  Status r = lease ? db::Insert(**lease, DownloadTaskMapping(), task) : Status(Fail(lease.error()));
  if (!r) zlog::Error("create download task error : {}", r.error().Text());
  return r;
}

std::optional<DownloadTask> GetDownloadTask(const std::string& guid) {
  auto lease = LibraryDB().Acquire();
  if (!lease) return std::nullopt;
  auto task = db::First(**lease, DownloadTaskMapping(), ByGuid(guid));
  if (!task) return std::nullopt;
  return std::move(*task);
}

std::vector<DownloadTask> GetExpireDownloadTaskList(std::int64_t beforeMillis) {
  db::Select q(tables::DownloadTask());
  q.Where("create_time < ?", {db::Value(beforeMillis)}).Limit(ExpireDownloadTaskLimit);
  auto lease = LibraryDB().Acquire();
  auto tasks = lease ? db::Find(**lease, DownloadTaskMapping(), q)
                     : Expected<std::vector<DownloadTask>>(std::unexpected(lease.error()));
  if (!tasks) {
    zlog::Error("get expire task list error : {}", tasks.error().Text());
    return {};
  }
  return std::move(*tasks);
}

Status DelDownloadTask(const std::string& guid) {
  auto lease = LibraryDB().Acquire();
  auto n = lease ? db::Delete(**lease, tables::DownloadTask(), ByGuid(guid))
                 : Expected<std::int64_t>(std::unexpected(lease.error()));
  if (!n) {
    zlog::Error("delete downlod task error : {}", n.error().Text());
    return Fail(n.error());
  }
  return {};
}

Status UpdateDownloadTask(const std::string& guid, std::map<std::string, db::Value>& set) {
  set["update_time"] = db::Value(clock::NowMillis());
  auto lease = LibraryDB().Acquire();
  auto n = lease ? db::UpdateColumns(**lease, tables::DownloadTask(), set, ByGuid(guid))
                 : Expected<std::int64_t>(std::unexpected(lease.error()));
  if (!n) {
    zlog::Error("update download task error : {}", n.error().Text());
    return Fail(n.error());
  }
  return {};
}

}  // namespace zelk::storage
