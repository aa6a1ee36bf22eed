// Progress reports, hiding from continue-watching, and watched marks with
// their roll-up to the season and show and down to the children.
#include <chrono>
#include <future>

#include "infra/clock/clock.h"
#include "infra/keylock/keylock.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/handler/play.h"
#include "internal/manager/manager.h"
#include "internal/pkg/cloudstorage/directlink_cache.h"
#include "internal/pkg/mediasrv/playback.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/service/file_view/file_view.h"
#include "internal/service/play.h"
#include "internal/service/stream/cloudlink.h"
#include "internal/service/watched/watched.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/user_right.h"

namespace zelk::handler {
namespace {

constexpr auto kRenewBefore = std::chrono::seconds(120);
constexpr auto kDirectLinkLifetime = std::chrono::hours(2);

bool IsFolderViewId(const std::string& guid) {
  return guid.size() > 2 && guid.starts_with("fv_");
}

std::string RowLockKey(const std::string& userGuid, const std::string& itemGuid) {
  return userGuid + "-" + itemGuid;
}

// A direct link about to expire gets a new one from the drive, by one report
// at a time (the others go on without it). The renewal lock stays held until
// the report is done, so a second report cannot renew the same link at once.
struct Renewal {
  std::optional<keylock::Handle> lock;
  std::string newUrl;
  std::string header;
};
Renewal RenewDirectLink(const std::string& userGuid, const std::string& playLink, const storage::ItemMedia& media) {
  Renewal out;
  cloudstorage::DirectLinkCache* links = cloudstorage::GetDirectLinkManager();
  if (links == nullptr) return out;
  auto& cache = *links;
  std::optional<cloudstorage::DirectLinkInfo> entry = cache.Get(playLink);
  if (!entry || entry->UpdatedAt + entry->Interval - clock::Now() >= kRenewBefore) return out;
  out.lock.emplace(keylock::New("direct_link_cache_" + playLink));
  if (!out.lock->TryLock()) {
    out.lock.reset();
    return out;
  }
  // A report that held the lock just before may have renewed it already.
  entry = cache.Get(playLink);
  if (!entry || entry->UpdatedAt + entry->Interval - clock::Now() >= kRenewBefore) return out;
  // On behalf of the user who plays, so the server's direct-link level applies to that user.
  auto [direct, err] = stream::CheckConfigAndGetDirectLink(stream::LinkCaller{.UserGuid = userGuid}, media,
                                                           std::nullopt, playLink, false);
  if (err || !direct || !direct->FileLinkInfo) return out;
  out.newUrl = direct->FileLinkInfo->Url;
  out.header = stream::HeaderLines(direct->FileLinkInfo->Header);
  zlog::Debug("play record new url: {}", out.newUrl);
  cache.Set(playLink, out.newUrl, out.header, entry->Path, kDirectLinkLifetime);
  return out;
}

// The media row of a report or quit, when the caller may access its library.
Expected<storage::ItemMedia> MediaOfCaller(const std::string& userGuid, const std::string& mediaGuid) {
  if (mediaGuid.empty()) return std::unexpected(zelkerror::InvalidParams);
  auto media = manager::media::GetByMediaGuid(mediaGuid);
  if (!media) return std::unexpected(zelkerror::InvalidParams);
  if (!storage::UserMayAccessMedia(userGuid, mediaGuid)) return std::unexpected(zelkerror::PermissionError);
  return media;
}

}  // namespace

std::shared_ptr<std::mutex> getRowLock(const std::string& key) {
  const std::string cacheKey = "lock-" + key;
  for (;;) {
    if (auto lock = zelkcache::Get<std::shared_ptr<std::mutex>>(cacheKey)) return *lock;
    auto fresh = std::make_shared<std::mutex>();
    // Add stores only when the key is absent, so two callers that both
    // missed end up with the one lock that was stored first.
    if (zelkcache::Add(cacheKey, fresh)) return fresh;
  }
}

std::shared_ptr<std::mutex> getUserItemRowLock(const std::string& userGuid, const std::string& itemGuid) {
  return getRowLock(RowLockKey(userGuid, itemGuid));
}

model::Result PlayRecord(const model::ItemPlayReq& req) {
  if (req.ItemGuid.empty() || req.MediaGuid.empty()) return PlayError(zelkerror::InvalidParams);
  auto media = MediaOfCaller(req.UserGuid, req.MediaGuid);
  if (!media) return PlayError(zelkerror::FromError(media.error()));
  if (!storage::UserMayAccessItem(req.UserGuid, req.ItemGuid)) return PlayError(zelkerror::PermissionError);

  Renewal renewal;
  if (!req.PlayLink.empty()) {
    renewal = RenewDirectLink(req.UserGuid, req.PlayLink, *media);
    // Keeps the play link alive at the media service; the report does not wait for it.
    workerpool::WorkerPool().Submit([playLink = MediaServicePlayLink(req.PlayLink), newUrl = renewal.newUrl,
                                     header = renewal.header, type = media->Type] {
      if (auto s = mediasrv::Record(playLink, newUrl, header, type); !s) {
        zlog::Error("record mediasrv error : {}", s.error().Text());
      }
    });
  }

  auto rowLock = getUserItemRowLock(req.UserGuid, req.ItemGuid);
  std::lock_guard hold(*rowLock);
  std::optional<storage::ItemUserPlay> rec = storage::GetStoredUserPlay(req.UserGuid, req.ItemGuid);
  if (rec && rec->Watched == 1 && req.Ts == 0) return model::Success("play record ts is not updated");
  if (rec) {
    rec->Ts = req.Ts;
    rec->VideoGuid = req.VideoGuid;
    rec->AudioGuid = req.AudioGuid;
    rec->SubtitleGuid = req.SubtitleGuid;
    rec->MediaGuid = req.MediaGuid;
    rec->Resolution = req.Resolution;
    rec->Bitrate = req.Bitrate;
    rec->Visible = 1;
    rec->DirectLinkAudioIndex = req.DirectLinkAudioIndex.value_or(-1);
    rec->Watched = 0;
    (void)storage::UpdateItemUserPlay(*rec);
  } else {
    watched::CreateWatchItem(0, req);
  }
  return model::Success(true);
}

model::Result SetPlayRecordUnVisible(const model::ItemPlayReq& req) {
  if (req.ItemGuid.empty()) return PlayError(zelkerror::InvalidParams);
  if (!storage::UserMayAccessItem(req.UserGuid, req.ItemGuid)) return PlayError(zelkerror::PermissionError);
  std::vector<std::string> guids = service::item::GetSiblingGuidsOnlyPlayable(req.ItemGuid);
  if (guids.empty()) return PlayError(zelkerror::InvalidParams);
  if (auto s = storage::UpdateUserPlayPropsByItemGuids(req.UserGuid, guids, {{"visible", db::Value(std::int64_t{0})}});
      !s) {
    zlog::Error("update user play properties error: {}", s.error().Text());
    return PlayError(zelkerror::InternalError);
  }
  return model::Success(true);
}

namespace {

model::Result FolderMarkAnswer(const Expected<bool>& r) {
  if (!r) return PlayError(zelkerror::FromError(r.error()));
  return model::Success(*r);
}

// Folder-view folders are catalogue items too, linked to their library.
std::optional<model::Result> DenyMark(const model::ItemPlayReq& req) {
  if (req.ItemGuid.empty()) return PlayError(zelkerror::InvalidParams);
  if (!storage::GetItemColumns(req.ItemGuid)) return PlayError(zelkerror::NotFound);
  if (!storage::UserMayAccessItem(req.UserGuid, req.ItemGuid)) return PlayError(zelkerror::PermissionError);
  return std::nullopt;
}

model::Result MarkNotStored(const model::ItemPlayReq& req, const Error& e) {
  zlog::Error("watched mark of {} for {} not stored : {}", req.ItemGuid, req.UserGuid, e.Text());
  return PlayError(zelkerror::InternalError);
}

}  // namespace

model::Result WatchedItem(const model::ItemPlayReq& req) {
  if (auto denied = DenyMark(req)) return *denied;
  if (IsFolderViewId(req.ItemGuid)) return FolderMarkAnswer(file_view::WatchedFileView(req));
  auto rowLock = getUserItemRowLock(req.UserGuid, req.ItemGuid);
  std::lock_guard hold(*rowLock);
  Status written;
  if (storage::GetStoredUserPlay(req.UserGuid, req.ItemGuid)) {
    written = storage::UpdateUserPlayProps(
        req.UserGuid, req.ItemGuid, {{"watched", db::Value(std::int64_t{1})}, {"ts", db::Value(std::int64_t{0})}});
  } else {
    // A watched item starts from the beginning next time, as an update does.
    model::ItemPlayReq mark = req;
    mark.Ts = 0;
    written = watched::StoreWatchItem(1, mark);
  }
  // A mark that was not stored is not reported as made.
  if (!written) return MarkNotStored(req, written.error());
  SyncParentAndGrandWatchedStatus(req.UserGuid, req.ItemGuid, 1);
  return model::Success(true);
}

model::Result CancelWatchedItem(const model::ItemPlayReq& req) {
  if (auto denied = DenyMark(req)) return *denied;
  if (IsFolderViewId(req.ItemGuid)) return FolderMarkAnswer(file_view::CancelWatchedFileView(req));
  std::optional<storage::Item> item = storage::GetItem(req.ItemGuid);
  if (!item) return PlayError(zelkerror::NotFound);
  if (item->LogicType > 0) return FolderMarkAnswer(file_view::CancelWatchedOtherMdbVideo(req));
  auto rowLock = getUserItemRowLock(req.UserGuid, req.ItemGuid);
  std::lock_guard hold(*rowLock);
  // The position stays; without a record there is nothing to clear.
  if (auto r = storage::UpdateUserPlayProps(req.UserGuid, req.ItemGuid, {{"watched", db::Value(std::int64_t{0})}}); !r)
    return MarkNotStored(req, r.error());
  SyncParentAndGrandWatchedStatus(req.UserGuid, req.ItemGuid, 0);
  return model::Success(true);
}

bool syncParentWatched(const std::string& userGuid, const std::string& parentGuid) {
  std::vector<std::string> children = storage::GetItemGuidByParentGuid(parentGuid);
  bool all = true;
  if (!children.empty()) {
    std::set<std::string> watchedOnes;
    for (auto& r : storage::GetUserWatchRecordList(userGuid, children)) {
      if (r.Watched == 1) watchedOnes.insert(std::move(r.ItemGuid));
    }
    all = std::ranges::all_of(children, [&](const std::string& g) { return watchedOnes.contains(g); });
  }
  return watched::SetItemRecordWatchStatus(userGuid, parentGuid, all ? 1 : 0);
}

void SyncParentAndGrandWatchedStatus(const std::string& userGuid, const std::string& itemGuid, std::int8_t watched) {
  std::optional<storage::Item> item = storage::GetItem(itemGuid);
  if (!item) return;
  if (!item->ParentGuid.empty() && syncParentWatched(userGuid, item->ParentGuid)) {
    if (auto parent = storage::GetItemColumns(item->ParentGuid); parent && !parent->ParentGuid.empty()) {
      syncParentWatched(userGuid, parent->ParentGuid);
    }
  }
  // One job per child (a season and its episodes), all waited for.
  std::vector<std::future<void>> jobs;
  for (const std::string& child : storage::GetItemGuidByParentGuid(itemGuid)) {
    auto job = std::make_shared<std::packaged_task<void()>>([userGuid, child, watched] {
      watched::SetItemRecordWatchStatus(userGuid, child, watched);
      for (const std::string& grandChild : storage::GetItemGuidByParentGuid(child)) {
        watched::SetItemRecordWatchStatus(userGuid, grandChild, watched);
      }
    });
    jobs.push_back(job->get_future());
    if (!workerpool::WorkerPool().Submit([job] { (*job)(); })) (*job)();
  }
  for (auto& j : jobs) j.wait();
}

}  // namespace zelk::handler
