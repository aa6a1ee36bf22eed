// The play decision: which item of a show, season or folder to play, which
// of its media files, which tracks and from which position.
#include <algorithm>
#include <filesystem>
#include <ranges>
#include <set>

#include "infra/zlog/zlog.h"
#include "internal/handler/play.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/pkg/zelklan/zelklan.h"
#include "internal/service/file_view/file_view.h"
#include "internal/service/play.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/media_file.h"
#include "internal/storage/stream.h"
#include "internal/storage/user.h"
#include "internal/storage/user_right.h"
#include "internal/util/paths.h"

namespace zelk::handler {
namespace {

// Unnumbered seasons and episodes (-1) come first, then the highest number.
constexpr const char* kSeasonOrder = "CASE WHEN season_number = -1 then 9999999 else season_number end DESC";
// Episodes 1, 2, 3 and an unnumbered one list as -1, 3, 2, 1. The back of the list is therefore
// the lowest number, which is why the searches below walk from the end.
constexpr const char* kEpisodeOrder = "CASE WHEN episode_number = -1 then 9999999 else episode_number end DESC";
// The backticks are needed because index is a reserved word in SQL.
constexpr const char* kDefaultStreamOrder = "is_default DESC, `index` ASC, create_time DESC";

struct SplitStreams {
  std::vector<storage::MediaStream> Video, Audio, Subtitle;
};
// Keeps the query's order within each list, which callers rely on when they take the front stream
// as the best one. Rows of any other codec type are dropped.
SplitStreams SplitByCodecType(std::vector<storage::MediaStream> rows) {
  SplitStreams out;
  for (auto& s : rows) {
    if (s.CodecType == "video") {
      out.Video.push_back(std::move(s));
    } else if (s.CodecType == "audio") {
      out.Audio.push_back(std::move(s));
    } else if (s.CodecType == "subtitle") {
      out.Subtitle.push_back(std::move(s));
    }
  }
  return out;
}

// The first stream flagged default, else the first one, else "".
std::string DefaultOrFirstGuid(const std::vector<storage::MediaStream>& streams) {
  if (streams.empty()) return {};
  auto it = std::ranges::find_if(streams, [](const auto& s) { return s.IsDefault == 1; });
  return it != streams.end() ? it->Guid : streams.front().Guid;
}

// The first stream for which one of the predicates, tried in order, holds.
template <class... Preds>
std::string FirstMatchInPasses(const std::vector<storage::MediaStream>& streams, Preds... preds) {
  std::string found;
  // Each pass scans the whole list before a looser one gets its turn, so a strict match at the end
  // beats a loose match at the front. Once a guid is found the remaining passes do nothing.
  auto pass = [&](auto pred) {
    if (!found.empty()) return;
    auto it = std::ranges::find_if(streams, pred);
    if (it != streams.end()) found = it->Guid;
  };
  (pass(preds), ...);
  return found;
}

// Answers "" for an empty list too, since all_of holds when there is nothing to test. Otherwise a
// stream in the user's language wins over one flagged default, and the default flag decides only
// when the user has no language set or no stream matches it.
std::string getUserDefaultSubtitle(const std::vector<storage::MediaStream>& subtitles, const std::string& userGuid) {
  // A subtitle file beside the video is only shown when the user picks it.
  if (std::ranges::all_of(subtitles, [](const auto& s) { return s.IsExternal != 0; })) return {};
  if (auto user = storage::GetUserByGuid(userGuid); user && !user->Lan.empty()) {
    auto it = std::ranges::find_if(subtitles, [&](const storage::MediaStream& s) {
      return s.CodecType == "subtitle" && !s.Language.empty() && zelklan::IsSameLan(s.Language, user->Lan);
    });
    if (it != subtitles.end()) return it->Guid;
  }
  return DefaultOrFirstGuid(subtitles);
}

// Fills only the fields that are still empty, so a guid taken from the request or a play record
// survives. A caller that switches to another media file must clear the track guids first.
void getDefaultStream(const std::string& mediaGuid, const std::string& userGuid, model::PlayInfo& info) {
  storage::SqlLimitReq order{.OrderText = kDefaultStreamOrder};
  SplitStreams s = SplitByCodecType(storage::GetMediaStreamByMediaGuids({mediaGuid}, {}, &order));
  if (info.VideoGuid.empty()) info.VideoGuid = DefaultOrFirstGuid(s.Video);
  if (info.AudioGuid.empty()) info.AudioGuid = DefaultOrFirstGuid(s.Audio);
  if (info.SubtitleGuid.empty()) info.SubtitleGuid = getUserDefaultSubtitle(s.Subtitle, userGuid);
  if (info.MediaGuid.empty()) info.MediaGuid = mediaGuid;
}

// The newest media file of the item with its default streams.
void getDefaultMeidaInfo(const std::string& itemGuid, const std::string& userGuid, model::PlayInfo& info) {
  storage::SqlLimitReq newest{.SortColumn = "create_time", .SortType = "desc"};
  std::vector<storage::ItemMedia> medias = storage::GetItemMediasByItemGuid(itemGuid, &newest);
  info.MediaGuid = medias.empty() ? std::string() : medias.front().Guid;
  // The old track guids belong to the file being replaced. Left in place they would be kept by
  // getDefaultStream, which skips fields that already have a value.
  info.VideoGuid.clear();
  info.AudioGuid.clear();
  info.SubtitleGuid.clear();
  // An item without media files leaves MediaGuid empty, which CompletePlayInfo turns into a
  // NotFound answer.
  if (!info.MediaGuid.empty()) getDefaultStream(info.MediaGuid, userGuid, info);
}

// The media file of the item most like the one the previous episode played:
// in the same folder, else of the same resolution, else the newest.
std::string getSimilarMedia(const std::string& prevMediaGuid, const std::vector<storage::ItemMedia>& medias,
                            const std::string& itemGuid, const std::string& prevVideoGuid) {
  if (auto prev = storage::GetItemMediaByGuid(prevMediaGuid)) {
    const std::string dir = storage::DirOfPath(prev->Path);
    if (!dir.empty()) {
      for (const auto& m : medias) {
        std::error_code ec;
        // The error_code overload keeps a file system error from throwing. A file that cannot be
        // confirmed on disk is passed over, even in the right folder.
        if (storage::DirOfPath(m.Path) == dir && std::filesystem::exists(m.Path, ec)) return m.Guid;
      }
    }
  }
  if (!prevVideoGuid.empty()) {
    if (auto pv = storage::GetMediaStreamByGuid(prevVideoGuid)) {
      storage::SqlLimitReq newest{.SortColumn = "create_time", .SortType = "desc"};
      // Newest first, so among several streams of the wanted resolution the most recent one names
      // the file.
      for (const auto& v : storage::GetMediaStreamByItemGuidAndType(itemGuid, {"video"}, &newest)) {
        if (v.ResolutionType == pv->ResolutionType) return v.MediaGuid;
      }
    }
  }
  // The list must not be empty and must be sorted newest first. GetPlayInfo ensures both before it
  // calls.
  return medias.front().Guid;
}

// Each pass drops one more condition: title, audio type, index, then codec, until only the
// language is left. If the previous track was Japanese AAC at index 2 and the new file has
// Japanese AC3 at index 1 and Japanese AAC at index 3, the first three passes fail and the fourth
// picks index 3.
std::string getSimilarAudio(const std::string& prevAudioGuid, const std::vector<storage::MediaStream>& audios) {
  if (audios.empty()) return {};
  if (auto pa = storage::GetMediaStreamByGuid(prevAudioGuid)) {
    using S = storage::MediaStream;
    std::string g = FirstMatchInPasses(
        audios,
        [&](const S& s) {
          return s.AudioType == pa->AudioType && s.Title == pa->Title && s.Index == pa->Index &&
                 s.CodecName == pa->CodecName && s.Language == pa->Language;
        },
        [&](const S& s) {
          return s.AudioType == pa->AudioType && s.Index == pa->Index && s.CodecName == pa->CodecName &&
                 s.Language == pa->Language;
        },
        [&](const S& s) { return s.Index == pa->Index && s.CodecName == pa->CodecName && s.Language == pa->Language; },
        [&](const S& s) { return s.CodecName == pa->CodecName && s.Language == pa->Language; },
        [&](const S& s) { return s.Language == pa->Language; });
    if (!g.empty()) return g;
  }
  return DefaultOrFirstGuid(audios);
}

// Works like getSimilarAudio, but the first three passes also require the same external flag, so a
// subtitle file the user picked for one episode carries over to the next. Without a previous
// stream or a match the user's default subtitle applies.
std::string getSimilarSubtitle(const std::string& prevSubtitleGuid, const std::string& userGuid,
                               const std::vector<storage::MediaStream>& subtitles) {
  if (subtitles.empty()) return {};
  if (auto ps = storage::GetMediaStreamByGuid(prevSubtitleGuid)) {
    using S = storage::MediaStream;
    auto alike = [&](const S& s) {
      return s.IsExternal == ps->IsExternal && s.CodecName == ps->CodecName && s.Language == ps->Language;
    };
    std::string g = FirstMatchInPasses(
        subtitles,
        [&](const S& s) { return alike(s) && util::IsSimilarSubtitleFilename(s.OriginFilename, ps->OriginFilename); },
        [&](const S& s) { return alike(s) && s.Title == ps->Title; }, alike,
        [&](const S& s) { return s.CodecName == ps->CodecName && s.Language == ps->Language; },
        [&](const S& s) { return s.Language == ps->Language; });
    if (!g.empty()) return g;
  }
  return getUserDefaultSubtitle(subtitles, userGuid);
}

// One season while a show's episode is chosen.
struct ItemWatchStatusInfo {
  std::size_t Idx = 0;
  bool Watched = false;
  std::optional<storage::Item> PlayItem{};
  std::optional<storage::ItemUserPlay> UserPlayRecord{};
};

// Asks getUserPlayRecordAndItem for a choice in every season, then picks one season. A season in
// progress wins. Otherwise, with seasons 3, 2, 1 listed in that order and season 1 fully watched,
// the walk from the back skips 1 and takes the choice made in season 2.
ChildPlayChoice ChooseInShow(const std::string& userGuid, const storage::Item& show) {
  const std::vector<storage::Item> seasons =
      storage::GetItemListByParentAndType(show.Guid, itemtype::Season, storage::SqlLimitReq{.OrderText = kSeasonOrder});
  std::vector<ItemWatchStatusInfo> infos;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < seasons.size(); ++i) {
    ChildPlayChoice c = getUserPlayRecordAndItem(userGuid, seasons[i].Guid, "episode_number", "Episode");
    infos.push_back({.Idx = i, .Watched = c.AllWatched, .PlayItem = c.Child, .UserPlayRecord = c.Record});
    // The season played last wins; on a tie the one earlier in season order.
    if (c.Record && (!best || c.Record->UpdateTime > infos[*best].UserPlayRecord->UpdateTime)) best = i;
  }
  // A show without seasons gives an empty choice, which GetPlayInfo answers as NotFound.
  if (infos.empty()) return {};
  if (best && infos[*best].PlayItem) return {.Record = infos[*best].UserPlayRecord, .Child = infos[*best].PlayItem};
  // Nothing in progress: the lowest-numbered season not fully watched.
  for (const auto& info : std::ranges::reverse_view(infos)) {
    if (!info.Watched) {
      if (info.PlayItem) return {.Record = info.UserPlayRecord, .Child = info.PlayItem};
      break;
    }
  }
  // When every season is watched, the last entry is the lowest-numbered season and its choice is
  // the last episode of its list, so the show starts over from the beginning.
  return {.Record = infos.back().UserPlayRecord, .Child = infos.back().PlayItem};
}

// The completion shared by both roads: a media file that belongs to the
// chosen item, a video stream of that file, the detail and the skips.
std::optional<model::Result> CompletePlayInfo(const std::string& userGuid, model::PlayInfo& info) {
  // The media guid may come from the request or from an old record, so it is checked against the
  // item. A file that is not the item's own is replaced by the item's newest file with its default
  // tracks.
  const bool ownMedia = !info.MediaGuid.empty() && !info.Guid.empty() &&
                        storage::GetItemMediaByGuidAndItemGuid(info.MediaGuid, info.Guid).has_value();
  if (ownMedia) {
    if (!info.VideoGuid.empty()) {
      auto video = storage::GetMediaStreamByGuid(info.VideoGuid);
      // The guid is also replaced when the stream exists but belongs to a different file.
      if (!video || video->MediaGuid != info.MediaGuid) {
        // The file was probed again since the record was written: its video
        // stream has a new guid, which the record takes too.
        storage::SqlLimitReq cols{.Columns = {"guid", "duration"}};
        auto videos = storage::GetMediaStreamByMediaGuidAndType(info.MediaGuid, "video", &cols);
        if (!videos.empty()) {
          info.VideoGuid = videos.front().Guid;
          (void)storage::UpdateUserPlayProps(userGuid, info.Guid, {{"video_guid", db::Value(info.VideoGuid)}});
        }
      }
    }
  } else {
    getDefaultMeidaInfo(info.Guid, userGuid, info);
    if (info.MediaGuid.empty()) {
      zlog::Debug("media guid is empty...");
      return PlayError(zelkerror::NotFound);
    }
  }
  // Built only now because the block above may still end in an error.
  info.Item = PlayItemDetail(info.Guid, userGuid);
  // The length of the chosen file's video stream replaces the one in the detail, so that it fits
  // the file that will be played. The assignment relies on PlayItemDetail answering an object.
  if (auto video = storage::GetMediaStreamByGuid(info.VideoGuid)) info.Item["duration"] = video->Duration;
  // The type is tested before the value is read, since converting a JSON string or null to a
  // number throws.
  if (auto it = info.Item.find("logic_type"); it != info.Item.end() && it->is_number() && it->get<std::int64_t>() > 0) {
    auto [folderId, folderName] = file_view::GetParentGuidByMediaGuid(info.MediaGuid);
    info.ParentGuid = folderId;
    info.Item["parent_guid"] = folderId;
    info.Item["parent_title"] = folderName;
  }
  // Must follow the block above, which may have replaced the parent with the folder of the media
  // file. The skip settings are looked up by that final parent.
  if (!info.ParentGuid.empty()) info.Config = service::play::GetConfigForJump(userGuid, info.ParentGuid);
  // Empty means success: the result is in info, and a value would be the error to answer.
  return std::nullopt;
}

// The stored direct-link audio index of the user's record, -1 without one.
std::int64_t StoredAudioIndex(const std::string& userGuid, const std::string& itemGuid) {
  auto rec = storage::GetStoredUserPlay(userGuid, itemGuid);
  return rec ? rec->DirectLinkAudioIndex : -1;
}

}  // namespace

// Collects the child guids in order, then decides in steps: all watched, a record to resume, the
// first unwatched child from the back. The first two steps cannot be swapped, or a fully watched
// list could answer a resume record.
ChildPlayChoice getUserPlayRecordAndItem(const std::string& userGuid, const std::string& parentGuid,
                                         const std::string& sortColumn, const std::string& childType) {
  const bool isFolderView = parentGuid.size() > 2 && parentGuid.starts_with("fv_");
  std::vector<std::string> guids;
  if (sortColumn == "episode_number") {
    for (auto& item : storage::GetItemListByParentAndType(parentGuid, itemtype::ItemType(childType),
                                                          storage::SqlLimitReq{.OrderText = kEpisodeOrder})) {
      guids.push_back(std::move(item.Guid));
    }
  } else if (isFolderView) {
    for (auto& video : file_view::GetVideoGuisdAnParentGuidsByFvGuid(parentGuid))
      guids.push_back(std::move(video.Guid));
  } else {
    // Newest first, so the back of the list is the oldest child and the search below goes from
    // oldest to newest.
    for (auto& item :
         storage::GetItemListByParentAndType(parentGuid, itemtype::ItemType(childType),
                                             storage::SqlLimitReq{.SortColumn = sortColumn, .SortType = "desc"})) {
      guids.push_back(std::move(item.Guid));
    }
  }
  // AllWatched stays false here, so an empty season does not count as watched in ChooseInShow.
  if (guids.empty()) {
    zlog::Debug("get user play record and item child list is empty, return");
    return {};
  }
  // The count has to reach the number of children: with three children, two watched records are
  // not enough and the search goes on.
  if (storage::CountWatchedRecord(userGuid, guids) == static_cast<std::int64_t>(guids.size())) {
    return {.Child = storage::GetItem(guids.back()), .AllWatched = true};
  }
  if (auto rec = storage::GetUserPlayRecordValidTimestamp(userGuid, guids)) {
    return {.Record = rec, .Child = storage::GetItem(rec->ItemGuid)};
  }
  std::set<std::string> watched;
  for (auto& r : storage::GetUserWatchedRecord(userGuid, guids)) watched.insert(std::move(r.ItemGuid));
  for (const auto& guid : std::ranges::reverse_view(guids)) {
    // With episodes listed as 3, 2, 1 and episode 1 watched, this answers episode 2. In a
    // folder-view folder the unwatched child found only ends the loop, and the front of the list
    // is answered.
    if (!watched.contains(guid)) return {.Child = storage::GetItem(isFolderView ? guids.front() : guid)};
  }
  // Reached only when no child is left unwatched although the count above differed, for instance
  // when a mark is set between the two queries.
  return {.Child = storage::GetItem(guids.back())};
}

// Takes one of two roads. A request that names a media file keeps that file and only fills in
// tracks and position; any other request has the item, file and tracks chosen here. Both end in
// CompletePlayInfo, which checks the file against the item and adds the detail and skip settings.
model::Result GetPlayInfo(const model::ItemPlayReq& req) {
  const std::string& user = req.UserGuid;
  std::optional<storage::Item> item = storage::GetItem(req.ItemGuid);
  if (!item) {
    zlog::Error("item guid {} not found", req.ItemGuid);
    return PlayError(zelkerror::NotFound);
  }
  // Comes before any play record or media file is read, so a caller without access learns nothing
  // more about the item.
  if (!storage::UserMayAccessItem(user, item->Guid)) return PlayError(zelkerror::PermissionError);

  model::PlayInfo info;
  if (!req.MediaGuid.empty()) {
    info.Guid = item->Guid;
    info.MediaGuid = req.MediaGuid;
    info.VideoGuid = req.VideoGuid;
    info.AudioGuid = req.AudioGuid;
    info.SubtitleGuid = req.SubtitleGuid;
    auto rec = storage::GetUserPlayRecordValidTimestamp(user, {item->Guid});
    // Stream guids belong to one file, so the record's tracks are used only if it was written for
    // the requested file. The order of preference is request, record, then the defaults filled in
    // by getDefaultStream.
    if (rec && rec->MediaGuid == req.MediaGuid) {
      if (info.VideoGuid.empty()) info.VideoGuid = rec->VideoGuid;
      if (info.AudioGuid.empty()) info.AudioGuid = rec->AudioGuid;
      if (info.SubtitleGuid.empty()) info.SubtitleGuid = rec->SubtitleGuid;
    }
    getDefaultStream(info.MediaGuid, user, info);
    // The position is taken even when the record names another file of the item, so switching
    // files goes on at the same point.
    if (rec) {
      info.Ts = rec->Ts;
      info.DirectLinkAudioIndex = StoredAudioIndex(user, item->Guid);
    }
    info.ParentGuid = item->ParentGuid;
    info.Type = item->Type.Name();
  } else {
    ChildPlayChoice choice;
    const std::string type = item->Type.Name();
    if (type == "TV") {
      choice = ChooseInShow(user, *item);
    } else if (type == "Season") {
      choice = getUserPlayRecordAndItem(user, item->Guid, "episode_number", "Episode");
    } else if (type == "Directory") {
      choice = getUserPlayRecordAndItem(user, item->Guid, "create_time", "Video");
    } else if (type == "Movie" || type == "Video" || type == "Episode") {
      // A record at position 0 is no resume point. It is ignored, and the tracks are then learned
      // from a sibling or taken from the defaults.
      if (auto rec = storage::GetOfferedUserPlay(user, item->Guid); rec && rec->Ts > 0) choice.Record = rec;
      choice.Child = item;
    } else {
      return PlayError(zelkerror::InvalidParams);
    }
    if (!choice.Child) {
      zlog::Error("play item is nil, return");
      return PlayError(zelkerror::NotFound);
    }
    // Refers into choice, which therefore must not be reassigned below.
    const storage::Item& child = *choice.Child;
    info.Guid = child.Guid;
    info.Type = child.Type.Name();
    info.ParentGuid = child.ParentGuid;

    if (const auto& rec = choice.Record) {
      info.VideoGuid = rec->VideoGuid;
      info.AudioGuid = rec->AudioGuid;
      info.SubtitleGuid = rec->SubtitleGuid;
      // The recorded file may have been removed from the item since. CompletePlayInfo notices that
      // and falls back to the newest file.
      info.MediaGuid = rec->MediaGuid;
      info.Guid = rec->ItemGuid;
      info.Ts = rec->Ts;
      info.DirectLinkAudioIndex = StoredAudioIndex(user, rec->ItemGuid);
    } else {
      std::optional<storage::ItemUserPlay> prev;
      // A loose video has no siblings to learn the tracks from: an empty
      // parent would match every top-level item of every library.
      if ((type == "Video" || type == "Episode") && !item->ParentGuid.empty()) {
        prev = storage::GetLastPlayRecordByParent(user, item->ParentGuid);
      }
      if (prev) {
        storage::SqlLimitReq newest{.SortColumn = "create_time", .SortType = "desc"};
        std::vector<storage::ItemMedia> medias = storage::GetItemMediasByItemGuid(child.Guid, &newest);
        // Also protects getSimilarMedia, which reads the front of this list without a check.
        if (medias.empty()) return PlayError(zelkerror::InvalidParams);
        info.MediaGuid = getSimilarMedia(prev->MediaGuid, medias, child.Guid, prev->VideoGuid);
        // By index alone, so the video taken below is the file's lowest-numbered one whatever its
        // default flag says.
        storage::SqlLimitReq byIndex{.OrderText = "`index` ASC"};
        SplitStreams s = SplitByCodecType(storage::GetMediaStreamByMediaGuids({info.MediaGuid}, {}, &byIndex));
        info.VideoGuid = s.Video.empty() ? std::string() : s.Video.front().Guid;
        info.AudioGuid = getSimilarAudio(prev->AudioGuid, s.Audio);
        info.SubtitleGuid = getSimilarSubtitle(prev->SubtitleGuid, user, s.Subtitle);
      } else {
        storage::SqlLimitReq order{.OrderText = kDefaultStreamOrder};
        // Covers the video streams of all files of the item, so this order also picks the file: a
        // default stream first, then the lowest index, then the newest.
        auto videos = storage::GetMediaStreamByItemGuidAndType(child.Guid, {"video"}, &order);
        if (videos.empty()) {
          zlog::Error("video stream is not found....");
          return PlayError(zelkerror::NotFound);
        }
        getDefaultStream(videos.front().MediaGuid, user, info);
      }
    }
  }
  if (auto err = CompletePlayInfo(user, info)) return *err;
  return model::Success(info.ToJson());
}

}  // namespace zelk::handler
