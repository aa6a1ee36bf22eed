/*
 * Answers how far a transcode has come, from the stored task where that is already done and
 * otherwise from the media service. The task is looked up and its owner checked before the service
 * is asked; an answer of 100 percent is written back to the task, so that later calls can end at
 * the stored status.
 */
#include "infra/zlog/zlog.h"
#include "internal/pkg/mediasrv/transcoding.h"
#include "internal/service/download/download.h"
#include "internal/storage/download_task.h"

namespace zelk::download {

std::expected<TaskProgress, zelkerror::ZelkError> GetTaskProgress(const std::string& userGuid,
                                                                  const std::string& taskGuid) {
  if (userGuid.empty() || taskGuid.empty()) return std::unexpected(zelkerror::InvalidParams);
  std::optional<storage::DownloadTask> task = storage::GetDownloadTask(taskGuid);
  // Someone else's task is as unknown as a missing one.
  if (!task || task->UserGuid != userGuid) return std::unexpected(zelkerror::NotFound);
  if (task->Status == storage::DownloadTaskDone) {
    zlog::Debug("task {} is already done: {}", taskGuid, task->OutputFile);
    return TaskProgress{.Status = storage::DownloadTaskDone, .Percents = 100};
  }

  // The service is asked by file, resolution and output, all taken from the stored task. The
  // prefix http covers https as well.
  mediasrv::TranscodingTaskReq req{.Req = {},
                                   .Reqid = {},
                                   .File = task->MediaFile,
                                   .Resolution = task->Resolution,
                                   .Output = task->OutputFile,
                                   .IsDirectLink = task->MediaFile.starts_with("http"),
                                   .DirectLinkInfo = std::nullopt};
  auto answer = mediasrv::QueryTranscodingTask(req);
  // No answer at all becomes InternalError; an answer with an errno of its own is passed on below
  // with its number and text.
  if (!answer) {
    zlog::Error("query transcoding task internal error  : {}", answer.error().Text());
    return std::unexpected(zelkerror::InternalError);
  }
  if (answer->Errno != 0) {
    zlog::Error("query transcoding task error : {}", answer->Errmsg);
    return std::unexpected(zelkerror::ZelkError{answer->Errno, "[mediasrv err]: " + answer->Errmsg});
  }
  if (answer->Percent == 100) {
    zlog::Debug("task {} is done: {}", taskGuid, answer->Result);
    // The transcode is done whether or not the mark is stored; without it
    // the next query simply asks the media service again.
    task->Status = storage::DownloadTaskDone;
    std::map<std::string, db::Value> set = {{"status", db::Value(storage::DownloadTaskDone)}};
    if (auto s = storage::UpdateDownloadTask(taskGuid, set); !s)
      zlog::Error("update download task error: {}", s.error().Text());
  }
  // Below 100 percent this is the stored status, as in {0, 60}; at 100 the branch above has just
  // set it to done, giving {1, 100}.
  return TaskProgress{.Status = task->Status, .Percents = answer->Percent};
}

}  // namespace zelk::download
