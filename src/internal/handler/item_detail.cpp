/*
 * Answers four pages: an item's detail, a show's seasons, a season's episodes, and the media files
 * of an item or folder. No row data leaves before the access check for the user has passed. After
 * that, rows read from storage become model objects, and further queries or patch calls add
 * favourites, watched state, resolutions and counts to them in place. Failures leave early as a
 * Result built from a ZelkError. The work is done on local values, so calls share no state here.
 */
#include "internal/handler/item_detail.h"

#include <charconv>
#include <filesystem>
#include <set>

#include "infra/zlog/zlog.h"
#include "internal/cache/mdb/mdb.h"
#include "internal/handler/item_access.h"
#include "internal/handler/item_convert.h"
#include "internal/model/item_info.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/service/file_view/file_view.h"
#include "internal/storage/favorite.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/media_file.h"
#include "internal/storage/play_record.h"
#include "internal/storage/stream.h"
#include "internal/storage/tag.h"

namespace zelk::handler {
namespace {

model::Result DetailError(const zelkerror::ZelkError& e) {
  return model::NewZelkError(e.Code, e.Msg);
}

// Regions that stand for no country of production.
bool IsPlaceholderRegion(const std::string& region) {
  return region == "EA" || region == "MD" || region == "Others";
}

// Genre tags are stored as text but shown as numbers. Tags "18", "x" and "35" give 18 and 35: a
// bad tag is logged and skipped, so it does not fail the whole page.
std::vector<std::int64_t> GenreNumbers(const std::string& itemGuid) {
  std::vector<std::int64_t> genres;
  for (const storage::ItemTag& tag : storage::GetTagByItemGuidsAndType({itemGuid}, tagtype::Genre)) {
    std::int64_t n = 0;
    const char* end = tag.Tag.data() + tag.Tag.size();
    auto [p, ec] = std::from_chars(tag.Tag.data(), end, n);
    // from_chars stops at the first character it cannot use, so "18a" would yield 18 without the p
    // != end test. A number too large for int64 is caught by ec.
    if (ec != std::errc() || p != end || tag.Tag.empty()) {
      zlog::Error("genre {} parse error : {}", tag.Tag, "not a decimal number");
      continue;
    }
    genres.push_back(n);
  }
  return genres;
}

std::vector<std::string> Regions(const std::string& itemGuid) {
  std::vector<std::string> regions;
  // The loop reference is not const, so a kept text can be moved out rather than copied.
  for (storage::ItemTag& tag : storage::GetTagByItemGuidsAndType({itemGuid}, tagtype::Locate)) {
    if (!IsPlaceholderRegion(tag.Tag)) regions.push_back(std::move(tag.Tag));
  }
  return regions;
}

// The children of `parentGuid` of one type, unknown numbers (-1) last.
std::vector<storage::Item> NumberedChildren(const std::string& parentGuid, const itemtype::ItemType& type) {
  storage::SqlLimitReq order;
  if (type == itemtype::Season) {
    // Sorting -1 as 9999999 turns seasons 2, -1, 1 into 1, 2, -1; a plain ascending sort would put
    // -1 first.
    order.OrderText = "CASE WHEN season_number = -1 then 9999999 else season_number end ASC";
  } else {
    order.OrderText = "CASE WHEN episode_number = -1 then 9999999 else episode_number end ASC";
  }
  return storage::GetItemListByParentAndType(parentGuid, type, order);
}

// Keeps the order of the rows, so the sort made by the query carries over to the entries.
std::vector<model::ItemInfo> EntriesOf(const std::vector<storage::Item>& rows) {
  std::vector<model::ItemInfo> entries;
  entries.reserve(rows.size());
  for (const storage::Item& row : rows) entries.push_back(getItemInfoFromItem(row));
  return entries;
}

// The set has already dropped duplicates and ordered the texts by character, not by picture size:
// "1080p" comes before "4k" because '1' is less than '4'.
std::vector<std::string> SortedTexts(const std::set<std::string>& set) {
  return {set.begin(), set.end()};
}

// Fills resolutions and colour ranges only; the audio types keep their default.
model::MediaFileInfo FolderFile(const file_view::MediaFileInfo& f) {
  model::MediaFileInfo out;
  out.MediaGuid = f.MediaGuid;
  out.ItemGuid = f.ItemGuid;
  out.Filename = f.Filename;
  out.FilePath = f.FilePath;
  out.Duration = f.Duration;
  out.CreateTime = f.CreateTime;
  out.MediaStream.Resolutions = f.Resolutions;
  out.MediaStream.ColorRangeType = f.ColorRangeTypes;
  return out;
}

// The folder id resolves to a library guid and a path. Access is checked on the library, and must
// be checked before the files are listed.
model::Result FolderMediaFiles(const std::string& fvGuid, const std::string& userGuid) {
  auto folder = file_view::GetMdbGuidAndPathByFileViewGuid(fvGuid);
  if (!folder) return DetailError(zelkerror::InvalidParams);
  if (GetUserAccessItemGuid(userGuid, folder->first).empty()) return DetailError(zelkerror::PermissionError);
  auto files = file_view::GetMediaFileInfoInAllSubLevel(folder->first, folder->second);
  if (!files) return DetailError(zelkerror::NotFound);
  std::vector<model::MediaFileInfo> out;
  out.reserve(files->size());
  for (const file_view::MediaFileInfo& f : *files) out.push_back(FolderFile(f));
  return model::Success(model::ListJson(out));
}

}  // namespace

model::Result GetItemDetail(const std::string& itemGuid, const std::string& userGuid) {
  std::optional<storage::Item> row = storage::GetItem(itemGuid);
  // Looked up before the access check, so that an unknown guid answers NotFound and not
  // PermissionError.
  if (!row) return DetailError(zelkerror::NotFound);
  auto library = requireItemAccess(userGuid, itemGuid);
  if (!library) return DetailError(zelkerror::PermissionError);
  model::ItemDetail detail = getItemDetailFromItem(row);
  // A library has no library above it to name. For other items a cache miss leaves the name as the
  // conversion set it.
  if (row->Type != itemtype::MediaDB) {
    if (auto info = mdbcache::Single::GetByGuid(*library)) detail.AncestorName = info->Name;
  }

  const bool isSeason = row->Type == itemtype::Season;
  // A season shows its show's genres and regions.
  const std::string tagSource = isSeason && !row->ParentGuid.empty() ? row->ParentGuid : row->Guid;
  detail.Genres = GenreNumbers(tagSource);
  detail.ProductionCountries = Regions(tagSource);
  if (storage::GetUserFavorite(userGuid, itemGuid)) detail.IsFavorite = 1;
  if (auto play = storage::GetOfferedUserPlay(userGuid, itemGuid)) {
    detail.IsWatched = play->Watched;
    detail.WatchedTs = play->Ts;
  }
  if (isSeason && !row->ParentGuid.empty()) {
    // Title, Guid and ContentRatings are read from this row below, so their columns must stay in
    // the list.
    const storage::SqlLimitReq columns{.Columns = {"guid", "parent_guid", "title", "content_ratings"}};
    if (auto show = storage::GetItemColumns(row->ParentGuid, &columns)) {
      detail.TvTitle = show->Title;
      detail.LocalNumberOfSeasons = storage::CountItemListByParentAndType(show->Guid, itemtype::Season);
      // Counted on the season itself, while the line above counts on its show: season 1 of 3 with
      // 3 episodes gives 3 and 3.
      detail.LocalNumberOfEpisodes = storage::CountItemListByParentAndType(row->Guid, itemtype::Episode);
      detail.ContentRatings = show->ContentRatings;
    }
  }
  // Only seasons and directories get a child to start with, picked among episodes by number or
  // among videos by creation time.
  if (isSeason) {
    detail.PlayItemGuid = PlayStartChildGuid(userGuid, row->Guid, "episode_number", itemtype::Episode.Name());
  } else if (row->Type == itemtype::Directory) {
    detail.PlayItemGuid = PlayStartChildGuid(userGuid, row->Guid, "create_time", itemtype::Video.Name());
  }
  if (row->Type == itemtype::TV) {
    detail.LocalNumberOfSeasons = storage::CountItemListByParentAndType(row->Guid, itemtype::Season);
  }
  return model::Success(detail.ToJson());
}

model::Result GetSeasonList(const std::string& showGuid, const std::string& userGuid) {
  if (!getUserItemAncestor(showGuid, userGuid)) return DetailError(zelkerror::PermissionError);
  // A guid without season children, such as that of a season, gives an empty list here and not an
  // error.
  std::vector<model::ItemInfo> entries = EntriesOf(NumberedChildren(showGuid, itemtype::Season));
  // Each call touches only its own entry, so the result does not depend on the order of the calls.
  ForEachEntry("GetSeasonList", entries.size(), [&](std::size_t i) {
    entries[i].LocalNumberOfEpisodes = storage::CountItemListByParentAndType(entries[i].Guid, itemtype::Episode);
  });
  patchFavoriteInfo(userGuid, entries);
  patchResolutionTag(entries);
  patchItemWatched(userGuid, entries);
  return model::Success(model::ListJson(entries));
}

model::Result GetEpisodeList(const std::string& seasonGuid, const std::string& userGuid) {
  if (!getUserItemAncestor(seasonGuid, userGuid)) return DetailError(zelkerror::PermissionError);
  std::vector<model::ItemInfo> entries = EntriesOf(NumberedChildren(seasonGuid, itemtype::Episode));
  patchItemWatched(userGuid, entries);
  patchResolutionTag(entries);
  patchFavoriteInfo(userGuid, entries);
  patchItemDuration(entries);
  ForEachEntry("GetEpisodeList", entries.size(), [&](std::size_t i) {
    model::ItemInfo& e = entries[i];
    if (e.EpisodeNumber != -1) return;
    // An episode without a number is known to the user by its file.
    const storage::SqlLimitReq columns{.Columns = {"guid", "path"}};
    std::vector<storage::ItemMedia> files = storage::GetMediaListByItem(e.Guid, &columns);
    // "/m/Show/ep -1.mkv" gives the title "ep -1.mkv", extension included. An episode without
    // files keeps its stored title, and with several files the first one returned counts.
    if (!files.empty()) e.Title = std::filesystem::path(files.front().Path).filename().string();
  });
  return model::Success(model::ListJson(entries));
}

model::Result GetItemMediaFileList(const std::string& guid, const std::string& userGuid) {
  // The prefix alone selects the folder route, and the guid is passed on with it.
  if (guid.starts_with("fv_")) return FolderMediaFiles(guid, userGuid);
  if (auto library = requireItemAccess(userGuid, guid); !library) {
    // An unknown item simply has no files; a known one of a closed library
    // is refused.
    if (zelkerror::FromError(library.error()) == zelkerror::PermissionError) {
      return DetailError(zelkerror::PermissionError);
    }
    return model::Success(nullptr);
  }
  // The item, its children and their children: a show's seasons and episodes.
  std::vector<std::string> guids{guid};
  // Goes exactly two levels down. The child is copied because its guid is still needed for the
  // next query; the grandchild can be moved.
  for (const std::string& child : storage::GetItemGuidByParentGuid(guid)) {
    guids.push_back(child);
    for (std::string& grandchild : storage::GetItemGuidByParentGuid(child)) guids.push_back(std::move(grandchild));
  }
  const storage::SqlLimitReq newest{
      .SortColumn = "create_time", .SortType = "desc", .Columns = {"guid", "path", "create_time"}};
  // One query over all the guids sorts the files together, so newest first holds across seasons
  // and not just within one.
  const std::vector<storage::ItemMedia> files = storage::GetItemMediasByItemGuids(guids, &newest);
  // Sized up front so that out[i] and files[i] stay the same file.
  std::vector<model::MediaFileInfo> out(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    out[i].MediaGuid = files[i].Guid;
    out[i].Filename = std::filesystem::path(files[i].Path).filename().string();
    out[i].FilePath = files[i].Path;
    out[i].CreateTime = files[i].CreateTime;
  }
  ForEachEntry("GetItemMediaFileList", out.size(), [&](std::size_t i) {
    std::set<std::string> resolutions, colorRanges, audioTypes;
    const storage::SqlLimitReq byUpdate{};
    for (const storage::MediaStream& s :
         storage::GetMediaStreamByMediaGuids({out[i].MediaGuid}, {"audio", "video"}, &byUpdate)) {
      // The query asks for audio and video only, so the other branch sees audio streams.
      if (s.CodecType == "video") {
        // Each video stream overwrites the duration and the last one read wins: 1400 followed by
        // 1500 leaves 1500. A change to the stream order can therefore change the duration shown.
        out[i].Duration = s.Duration;
        if (!s.ResolutionType.empty()) resolutions.insert(s.ResolutionType);
        if (!s.ColorRangeType.empty()) colorRanges.insert(s.ColorRangeType);
      } else if (!s.AudioType.empty()) {
        audioTypes.insert(s.AudioType);
      }
    }
    // The members are set by position and all three values have the same type, so the compiler
    // would not notice a swap.
    out[i].MediaStream = {SortedTexts(resolutions), SortedTexts(audioTypes), SortedTexts(colorRanges)};
  });
  return model::Success(model::ListJson(out));
}

}  // namespace zelk::handler
