/*
 * Answers stream requests for a media file, keeps each user's skip settings and finds the items
 * that count as siblings. Single checks the user and the access, then GetOrBuildStream hands over
 * to Build, which tries a drive's direct link, compares the file with its row, probes if needed
 * and fills the answer by level. Build may call itself once, after the drive attributes in the row
 * were cleared or replaced, and passes mayRetry as false so that it ends there. Skip settings are
 * read freely but written under a lock named by user and item.
 */
#include "internal/service/play.h"

#include <algorithm>
#include <map>

#include "infra/keylock/keylock.h"
#include "infra/workerpool/pool.h"
#include "infra/zlog/zlog.h"
#include "internal/cache/item/item.h"
#include "internal/manager/manager.h"
#include "internal/pkg/cloudstorage/cloudstorage.h"
#include "internal/pkg/cloudstorage/playlink.h"
#include "internal/pkg/file/file.h"
#include "internal/service/file_view/file_view.h"
#include "internal/service/mdb/mdb.h"
#include "internal/service/stream/play.h"
#include "internal/storage/item_library.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/play_record.h"
#include "internal/storage/stream_record.h"
#include "internal/storage/user_right.h"

namespace zelk::service {
namespace play {
namespace {

// Null when neither the options nor the service layer have one.
stream::Builder* BuilderOf(const Options& options) {
  return options.builder ? options.builder : stream::Bound();
}

// Searches the fixed list 1 to 5, so 0, which marks a file without drive attributes, is not found.
bool DirectLinkType(std::int64_t type) {
  return std::ranges::find(kDirectLinkTypes, type) != std::end(kDirectLinkTypes);
}

// Clears only the copy in memory; the stored row is cleared separately by UpdateCloudStorageInfo.
// The same five fields are compared in SameCloudAttributes and copied in Build, so a new drive
// attribute has to be added in all three places.
void ClearCloudAttributes(storage::ItemMedia& media) {
  media.CloudStorageType = 0;
  media.MountPath.clear();
  media.ContentHash.clear();
  media.Fid.clear();
  media.PickCode.clear();
}

// All five must match. A difference in one makes Build store the file's values and start over, so
// a field left out here would keep an outdated value in the row.
bool SameCloudAttributes(const storage::ItemMedia& media, const cloudstorage::CloudStorageMeta& meta) {
  return media.CloudStorageType == meta.CloudStorageType && media.MountPath == meta.MountPath &&
         media.ContentHash == meta.ContentHash && media.Fid == meta.Fid && media.PickCode == meta.PickCode;
}

// `linkFailed`: an earlier pass of this request erased the drive attributes
// after a failed link; reading them back from the file would undo that.
StreamAnswer Build(const stream::LinkCaller& caller, storage::ItemMedia media, const req::Stream& request,
                   bool mayRetry, bool linkFailed, const Options& options) {
  const auto log = zlog::Entry()
                       .WithField("func", "GetOrBuildStream")
                       .WithField("guid", media.Guid)
                       .WithField("path", media.Path)
                       .WithField("canRetry", mayRetry)
                       .WithField("level", request.Level);
  vo::StreamResp resp;
  // Filled before the first check, so that an unreadable path or a missing file is still answered
  // with the file part.
  resp.FileStream = storage::ItemMediaToFileStream(media);
  if (auto s = file::CheckPathReadWithCache(media.Path); !s) return {std::move(resp), zelkerror::FromError(s.error())};

  std::optional<cloudstorage::DirectLinkResp> link;
  std::optional<zelkerror::ZelkError> linkErr;
  if (media.CloudStorageType > 0 && DirectLinkType(media.CloudStorageType) && stream::CheckSwitch(caller, media)) {
    auto [got, err] =
        stream::CheckConfigAndGetDirectLink(caller, media, request.Header, request.Ip, request.IgnoreSwitch);
    // NotSupported takes neither branch: the drive attributes stay, no link is set, and the file
    // is handled as a local one.
    if (err && err->Code != zelkerror::NotSupported.Code) {
      log.Info("get direct link failed, err: {}", err->Msg);
      linkErr = err;
      // A failed update is only logged. The copy is cleared all the same, so this request goes on
      // without the drive.
      if (auto s = manager::media::UpdateCloudStorageInfo(media.Guid, {}); !s)
        log.Error("clear cloud storage info failed: {}", s.error().Text());
      ClearCloudAttributes(media);
      if (mayRetry) return Build(caller, std::move(media), request, false, true, options);
      // Without a retry the same pass continues as for a local file, and the flag keeps the
      // attribute step below from restoring what was just cleared.
      linkFailed = true;
    } else if (!err) {
      link = std::move(got);
    }
  }

  bool changed = false;
  std::optional<stream::FileFacts> facts;
  // With a link in hand the local file is not examined. changed then stays false, and only the
  // stored streams decide about a probe.
  if (!link) {
    auto examined = stream::ExamineFile(media.Path);
    if (!examined) {
      log.Info("stat err {}", examined.error().Text());
      return {std::move(resp), zelkerror::NotFound};
    }
    // facts is set before changed can become true, which is what makes reading *facts after the
    // probe valid.
    facts = *examined;
    // The row keeps the size and time the scan judged; what a look probed
    // is noted apart from it.
    changed = !stream::StreamsProbedAsItIs(media, *facts);
    if (!linkFailed) {
      // The result has two layers: a failed read is logged and passed over, and a file without
      // attributes gives an empty value, which leaves the row as it is.
      auto meta = cloudstorage::GetXattr(caller.Stop, media.Path);
      if (!meta) log.Debug("get xattr failed, err: {}", meta.error().Text());
      if (meta && *meta && !SameCloudAttributes(media, **meta)) {
        if (auto s = manager::media::UpdateCloudStorageInfo(media.Guid, **meta); !s)
          log.Error("store cloud storage info failed: {}", s.error().Text());
        if (mayRetry) {
          media.CloudStorageType = (*meta)->CloudStorageType;
          media.MountPath = (*meta)->MountPath;
          media.ContentHash = (*meta)->ContentHash;
          media.Fid = (*meta)->Fid;
          media.PickCode = (*meta)->PickCode;
          // For example, a row with type 0 and a file marked type 3: the row is updated and the
          // second pass tries the direct link. If that link fails, mayRetry is false and the
          // second pass finishes as for a local file.
          return Build(caller, std::move(media), request, false, false, options);
        }
      }
    }
  }

  const std::optional<storage::MediaStream> video = storage::GetVideoStreamByMediaGuid(media.Guid);
  // A placeholder counts as not probed, so a file with only such a video stream is probed again.
  const bool needsProbe = changed || !video || video->Ext1 == stream::kExtPlaceholder;
  if (needsProbe) {
    stream::QueryTaskReq probe{.ItemMedia = media, .Priority = stream::kPlayPriority};
    // The player waits here for at most probeWait. Without a builder the outcome is an
    // InternalError, which is treated like a failed probe: the file part goes out with no error.
    if (request.Level == 0) {
      stream::Builder* builder = BuilderOf(options);
      if (auto err = builder != nullptr ? builder->SubmitAndWait(probe, options.probeWait)
                                        : stream::Outcome(zelkerror::InternalError)) {
        log.Debug("submit and wait failed, err: {}", err->Msg);
        return {std::move(resp), std::nullopt};
      }
      // The stored streams are now those of the file as it is, or every
      // later request would probe it again.
      if (changed) stream::NoteLookedProbe(media, *facts);
    } else if (request.Level == 1) {
      stream::Builder* given = options.builder;
      const auto delay = options.laterProbeDelay;
      // The job outlives this call, so it owns the probe and copies the delay and the pointer
      // instead of referring to options. It is mutable so that the probe can be moved out, and it
      // holds a pool thread while it sleeps.
      workerpool::WorkerPool().Submit([given, delay, probe = std::move(probe)]() mutable {
        // After the answer has gone out: the player starts without waiting.
        std::this_thread::sleep_for(delay);
        // The service layer's builder is looked up only now: it may have
        // stopped meanwhile.
        stream::Builder* builder = given != nullptr ? given : stream::Bound();
        if (builder == nullptr) {
          zlog::Error("submit stream build failed, err: no stream builder");
          return;
        }
        if (auto s = builder->SubmitTask(std::move(probe)); !s)
          zlog::Error("submit stream build failed, err: {}", s.error().Text());
      });
    }
  }

  // Level 1 is filled from the streams stored now, since its probe has not run yet. Negative
  // levels skip this part and can report a link error instead.
  if (request.Level >= 0) {
    if (auto err = stream::BuildStreamResponse(resp, media.Guid)) return {std::nullopt, std::move(err)};
  } else if (linkErr) {
    // Reached only when mayRetry is false, because otherwise the failed link has already led to a
    // second pass.
    resp.DirectLinkErrorInfo = model::NewZelkError(linkErr->Code, linkErr->Msg);
  }
  // A drive's disc folder cannot be played through its link.
  if (link && !(media.CloudStorageType > 0 && media.Type == 2))
    cloudstorage::UnifiedStreamWithCloudStorage(resp, *link);
  return {std::move(resp), std::nullopt};
}

}  // namespace

StreamAnswer Single(const stream::LinkCaller& caller, const req::Stream& request, const Options& options) {
  if (caller.UserGuid.empty()) {
    zlog::Error("CheckMediaForItem: userGuid is empty");
    return {std::nullopt, zelkerror::PermissionError};
  }
  if (request.MediaGuid.empty()) {
    zlog::Error("CheckMediaForItem: mediaGuid is empty");
    return {std::nullopt, zelkerror::PermissionError};
  }
  // An unknown media file gives NotFound before access is judged, as the check needs the item the
  // file belongs to.
  auto media = manager::media::GetByMediaGuid(request.MediaGuid);
  if (!media) return {std::nullopt, zelkerror::NotFound};
  const std::vector<std::string> libraries = mdb::GetUserAccessItemGuid(caller.UserGuid, "");
  // Access is granted when one of the user's libraries is an ancestor of the file's item.
  if (!storage::GetItemAncestor(media->ItemGuid, libraries)) return {std::nullopt, zelkerror::PermissionError};
  return GetOrBuildStream(caller, std::move(*media), request, true, options);
}

StreamAnswer GetOrBuildStream(const stream::LinkCaller& caller, storage::ItemMedia media, const req::Stream& request,
                              bool mayRetry, const Options& options) {
  return Build(caller, std::move(media), request, mayRetry, false, options);
}

model::PlayConfig GetConfigForJump(const std::string& userGuid, const std::string& itemGuid) {
  auto row = storage::playConfig::GetItemPlayConfig(itemGuid, userGuid);
  if (!row) return {};
  // Only a found row gets its Guid filled in; without one the default PlayConfig is returned.
  return model::PlayConfig{.Guid = itemGuid, .SkipOpening = row->SkipOpening, .SkipEnding = row->SkipEnding};
}

Status SetConfigByItem(const std::string& userGuid, const model::PlayConfig& config) {
  // Settings of an item the user may not reach are as unknown as the item.
  if (!zelk::item::Item::GetByGuid(config.Guid) || !storage::UserMayAccessItem(userGuid, config.Guid))
    return Fail(zelkerror::NotFound);
  // Taken before the row is read and held until return. Otherwise two requests of the same user
  // could both find no row and both create one.
  keylock::Handle held = keylock::LockNamed("set_config_by_item" + userGuid + "_" + config.Guid);
  if (auto row = storage::playConfig::GetItemPlayConfig(config.Guid, userGuid)) {
    // With a row of 90 and 30 and a request for 90 and 45, only skip_ending = 45 is written. A
    // skip not given leaves the stored value alone; setting it back takes an explicit 0.
    storage::PlayChangeSet set;
    // Unsigned values are stored in a signed column; the store refuses what
    // does not fit.
    if (config.SkipOpening && *config.SkipOpening != row->SkipOpening)
      set["skip_opening"] = db::Value(static_cast<std::int64_t>(*config.SkipOpening));
    if (config.SkipEnding && *config.SkipEnding != row->SkipEnding)
      set["skip_ending"] = db::Value(static_cast<std::int64_t>(*config.SkipEnding));
    // Nothing differs, so this succeeds without a write.
    if (set.empty()) return {};
    return storage::playConfig::UpdateItemPlayConfig(config.Guid, userGuid, set);
  }
  return storage::playConfig::CreateItemPlayConfig(
      storage::ItemPlayConfig{.ItemGuid = config.Guid,
                              .UserGuid = userGuid,
                              .SkipOpening = config.SkipOpening.value_or(0),
                              .SkipEnding = config.SkipEnding.value_or(0)});
}

}  // namespace play

namespace item {

std::vector<std::string> GetSiblingGuidsOnlyPlayable(const std::string& itemGuid) {
  std::optional<storage::Item> found = zelk::item::Item::GetByGuid(itemGuid);
  if (!found) return {};
  std::string parent = found->ParentGuid;
  if (parent.empty() && found->LogicType > 0) {
    // A video of the folder view: its folder is its parent.
    std::vector<storage::ItemMedia> medias = storage::GetMediaListByItem(itemGuid);
    // Only the first media file is asked for its folder, so an item with several files takes the
    // siblings of that one.
    if (!medias.empty()) parent = file_view::GetParentGuidByMediaGuid(medias.front().Guid).first;
  }
  if (parent.empty()) return {itemGuid};
  // The prefix tells a folder of the folder view from a catalogue item, whose children are read
  // from storage instead. Both results can contain the item itself.
  if (parent.starts_with("fv_")) return file_view::GetChildrenGuidByFvGuid(parent);
  return storage::GetItemGuidByParentGuid(parent);
}

}  // namespace item

}  // namespace zelk::service
