/*
 * Creates, serves, reports and deletes offline downloads. A download is a stored task: type 1
 * points at the media file itself and is done at once, type 0 is a transcode the media service
 * writes into the download folder. CreateDownloadTask picks the media file, checks access and
 * stores the task; the serving, progress and delete functions then work from its guid. One
 * resolution table drives the offered list, the choice of a media file and the check of a request.
 * GetDownloadOutputFilePath gives the output path both at creation and when serving.
 */
#include "internal/handler/download_api.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <set>

#include "infra/zlog/zlog.h"
#include "internal/handler/media_delivery.h"
#include "internal/handler/middleware.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/mediasrv/transcoding.h"
#include "internal/service/download/download.h"
#include "internal/service/file_view/file_view.h"
#include "internal/service/setting/library_files.h"
#include "internal/service/setting/setting.h"
#include "internal/service/stream/cloudlink.h"
#include "internal/storage/download_task.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/media_file.h"
#include "internal/storage/stream.h"
#include "internal/storage/user_right.h"
#include "internal/util/paths.h"
#include "internal/util/text.h"

namespace zelk::handler {
namespace {

struct RankedResolution {
  std::string_view name;
  int rank;
};
// Kept from best to worst, because ResolutionList copies the names in this order. Entries of rank
// 0 are accepted in a transcode request but never raise the best rank; unknown text also ranks 0,
// so a rank alone does not tell whether a name is in the table.
constexpr std::array<RankedResolution, 7> kResolutions = {
    {{"8k", 10}, {"4k", 9}, {"1080p", 8}, {"720p", 7}, {"480p", 6}, {"Others", 0}, {"360p", 0}}};

model::Result DownloadFailure(const zelkerror::ZelkError& e) {
  return model::NewZelkError(e.Code, e.Msg);
}

// stat follows symbolic links, so a link whose target is gone counts as missing. A folder counts
// as existing.
bool DownloadFileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool MayReadMediaFile(const std::string& userGuid, const std::string& path) {
  auto readable = file::CheckPathRead(0, path);
  // A check that could not be made counts as a refusal, just like a clear no.
  if (!readable || !*readable) {
    zlog::Error("user {} has no permission of file {}, return", userGuid, path);
    return false;
  }
  return true;
}

void DownloadBare(httpserver::Context& c, int status) {
  c.String(status, "", "");
  // Erased after String, so that no content type set by that call stays on the empty body.
  c.Response().headers.erase("Content-Type");
  c.Abort();
}

// Offers each ranked resolution up to the best one present, whether or not a file has exactly that
// one, since a transcode can scale down. With "1080p" and "360p" present the best rank is 8, and
// the list is 1080p, 720p, 480p, Others.
nlohmann::ordered_json ResolutionList(const std::vector<std::string>& present) {
  // Stays -1 when nothing ranked is present; the loop below then adds nothing and the answer is
  // just "Others".
  int best = -1;
  for (const auto& r : present) {
    const int rank = ResolutionRank(r);
    if (rank > 0) best = std::max(best, rank);
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : kResolutions) {
    if (r.rank > 0 && r.rank <= best) list.push_back(std::string(r.name));
  }
  list.push_back("Others");
  return list;
}

// One entry for each video stream, duplicates included; they do no harm because ResolutionList
// looks only for the highest rank.
std::vector<std::string> VideoResolutionsOfMedia(const std::string& mediaGuid) {
  std::vector<std::string> out;
  for (const auto& s : storage::GetMediaStreamByMediaGuidAndType(mediaGuid, "video")) out.push_back(s.ResolutionType);
  return out;
}

}  // namespace

// The comparison is exact, letter case included: "4k" gives 9, "4K" gives 0.
int ResolutionRank(const std::string& resolution) {
  for (const auto& r : kResolutions) {
    if (r.name == resolution) return r.rank;
  }
  return 0;
}

std::string GetDownloadOutputFilePath(const std::string& mediaGuid, const std::string& resolution) {
  // The metadata folder may not be loaded yet; it is refreshed once, and if it is still empty
  // there is no path to give.
  if (setting::GetMetaDir().empty()) setting::RefreshDir();
  const std::string meta = setting::GetMetaDir();
  if (meta.empty()) return {};
  const std::string folder = util::JoinInside(meta, "download");
  if (folder.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string name = mediaGuid + "." + resolution + ".mkv";
  // Guids and resolutions are plain names; anything else leaves no path.
  if (name.find('/') != std::string::npos) return {};
  return util::JoinInside(folder, name);
}

// Picks the lowest video stream that still reaches the wanted rank, so that the transcode starts
// from no more than it needs. With 720p, 1080p and 4k stored, a request for 1080p takes the 1080p
// file; with 720p and 4k it takes the 4k file and still answers "1080p". With 720p alone nothing
// reaches rank 8, so the best file is taken and the answer becomes "720p".
std::pair<std::string, std::string> getDownloadMediaGuidByItemGuid(const std::string& itemGuid,
                                                                   const std::string& resolution) {
  auto streams = storage::GetMediaStreamByItemGuidAndType(itemGuid, {"video"});
  zlog::Debug("download from {} media count : {}", itemGuid, streams.size());
  // Stable, so streams of equal rank keep the order storage gave them and the first of them wins.
  std::stable_sort(streams.begin(), streams.end(), [](const auto& a, const auto& b) {
    return ResolutionRank(a.ResolutionType) < ResolutionRank(b.ResolutionType);
  });
  zlog::Debug("download from {} media count after sorted : {}", itemGuid, streams.size());
  const int wanted = ResolutionRank(resolution);
  for (const auto& s : streams) {
    if (ResolutionRank(s.ResolutionType) >= wanted) return {s.MediaGuid, resolution};
  }
  // Needed before back(), which must not be called on an empty vector. The empty guid makes
  // CreateDownloadTask answer NotFound.
  if (streams.empty()) return {"", resolution};
  return {streams.back().MediaGuid, streams.back().ResolutionType};
}

// Works in a fixed order: find the media file, check the user's access, judge the path, then start
// a transcode if one is asked for, and store the task last. The request is taken by value because
// its media guid and resolution are filled in here.
model::Result CreateDownloadTask(const std::string& userGuid, DownloadReq req) {
  if (req.MediaGuid.empty() && !req.ItemGuid.empty()) {
    // The resolution may come back lower than the one asked for, and the check of offered names
    // and the output name below use the new one. A given media guid skips this step and keeps the
    // client's resolution.
    std::tie(req.MediaGuid, req.Resolution) = getDownloadMediaGuidByItemGuid(req.ItemGuid, req.Resolution);
    zlog::Debug("get download media from item : {}", req.ItemGuid);
  }
  auto media = req.MediaGuid.empty() ? std::nullopt : storage::GetItemMediaByGuid(req.MediaGuid);
  if (!media) return DownloadFailure(zelkerror::NotFound);
  if (!storage::UserMayAccessMedia(userGuid, media->Guid)) return DownloadFailure(zelkerror::PermissionError);
  // A library file is judged before the checks of its existence and grant,
  // so that one leading out of its library is refused alike whether or not
  // its target exists; one missing inside is answered as missing below.
  std::optional<std::string> handed;
  if (media->CloudStorageType == 0) {
    auto judged = setting::JudgeHandOver(media->Path, setting::HandOverGrant::NotAsked);
    // A missing file is the one failure let through, leaving `handed` empty for the existence
    // check to answer. Any other failure ends the request here.
    if (judged) {
      handed = std::move(*judged);
    } else if (judged.error().Code() != zelkerror::FileNotExist.Code) {
      return DownloadFailure(zelkerror::FromError(judged.error()));
    }
  }
  if (!DownloadFileExists(media->Path)) return DownloadFailure(zelkerror::NotFound);
  if (!MayReadMediaFile(userGuid, media->Path)) return DownloadFailure(zelkerror::PermissionError);
  storage::DownloadTask task{.Guid = util::GenerateGuid(),
                             .MediaGuid = media->Guid,
                             .UserGuid = userGuid,
                             .Resolution = req.Resolution,
                             .MediaFile = media->Path};
  // The unchanged file needs no work, so its task is stored as done, with no output file. The
  // requested resolution is stored unchecked, as it names no file in this case.
  if (req.Type == 1) {
    zlog::Debug("download media_guid {} file {}", media->Guid, media->Path);
    task.Status = storage::DownloadTaskDone;
    task.Type = 1;
  } else {
    // The resolution names the output file: only the offered ones.
    const bool offered =
        std::any_of(kResolutions.begin(), kResolutions.end(), [&](const auto& r) { return r.name == req.Resolution; });
    if (!offered) return DownloadFailure(zelkerror::InvalidParams);
    task.OutputFile = GetDownloadOutputFilePath(media->Guid, req.Resolution);
    if (task.OutputFile.empty()) return DownloadFailure(zelkerror::InternalError);
    mediasrv::TranscodingTaskReq transcode{
        .File = media->Path, .Resolution = req.Resolution, .Output = task.OutputFile};
    // When there is a usable direct link, the transcode reads from its URL with the link's headers
    // and part size. An error or an empty URL is not fatal: the path is used instead.
    auto [link, err] = stream::CheckConfigAndGetDirectLink({}, *media, std::nullopt, "", false);
    if (!err && link && link->FileLinkInfo && !link->FileLinkInfo->Url.empty()) {
      zlog::Debug("get direct link for download task {}, url: {}", task.Guid, link->FileLinkInfo->Url);
      transcode.File = link->FileLinkInfo->Url;
      transcode.IsDirectLink = true;
      transcode.DirectLinkInfo = mediasrv::DirectLinkInfo{.Header = stream::HeaderLines(link->FileLinkInfo->Header),
                                                          .FileSize = media->Size,
                                                          .RangeSize = link->FileLinkInfo->PartSize};
    }
    if (!transcode.IsDirectLink) {
      // The media service reads the name itself; the task keeps the name it
      // was handed, so that its progress and cancel name the same file.
      if (!handed) {
        // Reached when no name was kept above, as for media whose CloudStorageType is not 0, which
        // that first judgement passes over. Here a missing file is an error too.
        auto judged = setting::JudgeHandOver(media->Path, setting::HandOverGrant::NotAsked);
        if (!judged) return DownloadFailure(zelkerror::FromError(judged.error()));
        handed = std::move(*judged);
      }
      transcode.File = std::move(*handed);
    }
    auto added = mediasrv::AddTranscodingTask(transcode);
    // Two outcomes count as failure: the call itself failed, or the service answered false.
    // Nothing is stored in either case.
    if (!added || !*added) {
      zlog::Error("create user {} download task error : {}", userGuid,
                  added ? std::string("refused") : added.error().Text());
      return DownloadFailure(zelkerror::InternalError);
    }
    // Replaces the media path set above with what the service was really given, a direct link or
    // the judged name.
    task.MediaFile = transcode.File;
    task.Status = storage::DownloadTaskTranscoding;
    task.Type = 0;
  }
  // A task the server does not know would never be answered again.
  if (auto s = storage::CreateDownloadTask(task); !s) {
    zlog::Error("create user {} download task error : {}", userGuid, s.error().Text());
    // The transcode is already running at the service, so it is cancelled with the same file,
    // resolution and output it was added with. A type 1 task started nothing.
    if (task.Type == 0) {
      mediasrv::TranscodingTaskReq cancel{.File = task.MediaFile,
                                          .Resolution = task.Resolution,
                                          .Output = task.OutputFile,
                                          .IsDirectLink = task.MediaFile.starts_with("http")};
      (void)mediasrv::CancelTranscodingTask(cancel);
    }
    return DownloadFailure(zelkerror::InternalError);
  }
  zlog::Debug("created download task , guid {}, media guid {} media file {} output file {} resolution {}", task.Guid,
              task.MediaGuid, task.MediaFile, task.OutputFile, task.Resolution);
  return model::Success(task.Guid);
}

// Tries the guid as a media file first, then as a folder-view id, then as a catalogue item.
model::Result GetDownloadResolution(const std::string& guid, const std::string& userGuid) {
  if (auto media = storage::GetItemMediaByGuid(guid)) {
    if (!storage::UserMayAccessMedia(userGuid, guid)) return DownloadFailure(zelkerror::PermissionError);
    return model::Success(ResolutionList(VideoResolutionsOfMedia(guid)));
  }
  std::vector<std::string> present;
  if (guid.starts_with("fv_")) {
    const auto children = file_view::GetChildrenGuidByFvGuid(guid);
    std::vector<std::string> visible;
    for (const auto& child : children) {
      // Children the user may not reach are dropped, so the list does not reveal their
      // resolutions. If none is left the answer is still a success, holding just "Others".
      if (storage::UserMayAccessItem(userGuid, child)) visible.push_back(child);
    }
    if (!visible.empty()) present = storage::GetDistinctResolutionByItemGuid(visible);
    return model::Success(ResolutionList(present));
  }
  auto item = storage::GetItem(guid);
  if (!item) return DownloadFailure(zelkerror::NotFound);
  if (!storage::UserMayAccessItem(userGuid, guid)) return DownloadFailure(zelkerror::PermissionError);
  const std::string type = item->Type.Name();
  // A playable item is asked for its own files, a directory or season for those of its direct
  // children. Any other type leaves `present` empty and gets just "Others".
  if (type == "Episode" || type == "Movie" || type == "Video") {
    present = storage::GetDistinctResolutionByItemGuid({guid});
  } else if (type == "Directory" || type == "Season") {
    const auto children = storage::GetItemGuidByParentGuid(guid);
    if (!children.empty()) present = storage::GetDistinctResolutionByItemGuid(children);
  }
  return model::Success(ResolutionList(present));
}

// Serves the bytes of a task after checking owner, access and state in that order. Errors are sent
// as bare status codes rather than as a JSON result.
void DownloadFromTask(const std::string& taskGuid, const std::string& userGuid, httpserver::Context& c,
                      std::chrono::seconds driveStall) {
  auto task = storage::GetDownloadTask(taskGuid);
  if (!task) {
    zlog::Error("task {} not found, return", taskGuid);
    return DownloadBare(c, 404);
  }
  // Answered like a missing task, so that a caller cannot learn that another user's guid exists.
  if (task->UserGuid != userGuid) {
    zlog::Error("task user guid {} not equals user guid {}, return", task->UserGuid, userGuid);
    return DownloadBare(c, 404);
  }
  auto media = storage::GetItemMediaByGuid(task->MediaGuid);
  // Checked again on each request, because access may have been withdrawn since the task was
  // created.
  if (!media || !storage::UserMayAccessMedia(userGuid, task->MediaGuid)) {
    zlog::Error("task user guid {} has no permission of media {}, return", userGuid, task->MediaGuid);
    return DownloadBare(c, 403);
  }
  if (task->Type == 1 && !MayReadMediaFile(userGuid, task->MediaFile)) return DownloadBare(c, 403);
  zlog::Entry()
      .WithField("func", "DownloadFromTask")
      .WithField("guid", taskGuid)
      .WithField("media", task->MediaGuid)
      .WithField("target", task->Type == 1 ? task->MediaFile : task->OutputFile)
      .WithField("type", task->Type)
      .Info("download task {}", taskGuid);
  if (task->Type == 1) return RespMediaRange(c, *media, driveStall);
  // A transcode is served from its own output, and only once it is complete:
  // the original file is never passed off as the transcode.
  if (task->Status != storage::DownloadTaskDone) return DownloadBare(c, 409);
  const std::string output = task->OutputFile;
  // The stored path is served only if it equals the one worked out now from media guid and
  // resolution. A task stored under a different metadata folder therefore gets 404.
  if (output.empty() || output != GetDownloadOutputFilePath(task->MediaGuid, task->Resolution)) {
    return DownloadBare(c, 404);
  }
  RespFileRangeV2(output, c);
}

// Cancels a running transcode first, then deletes its output, then the stored task. The row goes
// last because the earlier steps take their names from it, and if removing it fails the task can
// be deleted again.
model::Result DelDownloadTask(const std::string& taskGuid, const std::string& userGuid) {
  auto task = storage::GetDownloadTask(taskGuid);
  if (!task) {
    zlog::Error("download task {} not found", taskGuid);
    return DownloadFailure(zelkerror::NotFound);
  }
  if (task->UserGuid != userGuid) return DownloadFailure(zelkerror::PermissionError);
  if (task->Status == storage::DownloadTaskTranscoding) {
    mediasrv::TranscodingTaskReq cancel{.File = task->MediaFile,
                                        .Resolution = task->Resolution,
                                        .Output = task->OutputFile,
                                        .IsDirectLink = task->MediaFile.starts_with("http")};
    (void)mediasrv::CancelTranscodingTask(cancel);
  }
  // Only a transcode's output is deleted; a type 1 task points at the library's own file, which
  // must stay.
  if (task->Type == 0 && !task->OutputFile.empty()) setting::metaUtil::DelFile(task->OutputFile);
  if (auto s = storage::DelDownloadTask(taskGuid); !s) return DownloadFailure(zelkerror::InternalError);
  return model::Success(true);
}

void TaskProgress(httpserver::Context& c) {
  const std::string guid = c.Query("guid");
  if (guid.empty()) return respInvalidParams(c);
  const auto* user = CurrentUser(c);
  // Without a current user an empty user guid is passed on, and the service decides what to
  // answer.
  auto progress = download::GetTaskProgress(user ? user->Guid : std::string(), guid);
  if (!progress) return respError(c, progress.error());
  c.JSON(
      200,
      model::Success(nlohmann::ordered_json{{"status", progress->Status}, {"percents", progress->Percents}}).ToJson());
  c.Abort();
}

}  // namespace zelk::handler
