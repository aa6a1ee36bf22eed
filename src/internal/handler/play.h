// The play operations of the application API: the play decision (what to
// play, from which media file, with which tracks and from where), play links
// and the other media-service play calls, progress reports and watched marks
// with their roll-up to seasons and shows, and the stream lists.
//
// Every operation acts for req.UserGuid (the caller, set by handlePlayReq)
// and answers only about items and media files of libraries that user may
// access. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/httpserver/context.h"
#include "internal/model/model.h"
#include "internal/model/play.h"
#include "internal/model/zelkerror/zelkerror.h"
#include "internal/storage/item.h"
#include "internal/storage/play_record.h"

namespace zelk::handler {

// The envelope of a business error.
model::Result PlayError(const zelkerror::ZelkError& e);

// The play link as the media service issued it: players report the link
// they were answered, which carries the "/v" of the relay.
std::string MediaServicePlayLink(const std::string& playLink);

// ---- the play decision --------------------------------------------------------------

// The item, media file, streams and position to play for the request's item
// (a show, season, folder, folder-view folder "fv_...", movie, video or
// episode). -6 for an unknown item or nothing to play, -5 when the caller may
// not access the item's library, -1 for another item type.
model::Result GetPlayInfo(const model::ItemPlayReq& req);

// One child list's play state for a user: the newest resume record among the
// children (none when there is none or all are watched), the child to play,
// and whether every child is watched.
struct ChildPlayChoice {
  std::optional<storage::ItemUserPlay> Record{};
  std::optional<storage::Item> Child{};
  bool AllWatched = false;
};
// The children of `parentGuid` of type `childType` ordered by `sortColumn`
// ("episode_number": the season's episode order; a folder-view folder: the
// folder's videos by title): the resume record's item, else the first
// unwatched child from the end of the list (for a folder-view folder the first
// child), else the last child.
ChildPlayChoice getUserPlayRecordAndItem(const std::string& userGuid, const std::string& parentGuid,
                                         const std::string& sortColumn, const std::string& childType);

// The item detail a play decision answers as "item", an object. Kept apart
// so the decision does not care how the detail is assembled.
nlohmann::ordered_json PlayItemDetail(const std::string& itemGuid, const std::string& userGuid);

// ---- progress and watched marks -------------------------------------------------------

// Stores a progress report under the caller's row lock of the item; a report
// naming a play link keeps that link alive at the media service (in the
// background) and renews its cloud-drive direct link when it is about to
// expire. "data" true, or the text "play record ts is not updated" for a
// position of 0 on a watched item.
model::Result PlayRecord(const model::ItemPlayReq& req);
// Hides the item and its siblings from the caller's continue-watching row.
model::Result SetPlayRecordUnVisible(const model::ItemPlayReq& req);
// Marks the item (or folder-view folder) watched, and rolls the mark up to
// its season and show and down to its children.
model::Result WatchedItem(const model::ItemPlayReq& req);
// Clears the mark likewise.
model::Result CancelWatchedItem(const model::ItemPlayReq& req);
// Re-derives the parent's mark (and, when it changed, the grandparent's)
// and sets `watched` on the item's children and their children.
void SyncParentAndGrandWatchedStatus(const std::string& userGuid, const std::string& itemGuid, std::int8_t watched);
// Sets the parent's mark from its children; true when it changed.
bool syncParentWatched(const std::string& userGuid, const std::string& parentGuid);

// The lock of one user's record of one item: "lock-" + key in the process
// cache, made when absent in the same step, so concurrent requests share it.
std::shared_ptr<std::mutex> getRowLock(const std::string& key);
// The row lock of one user's record of one item, for every writer of that record.
std::shared_ptr<std::mutex> getUserItemRowLock(const std::string& userGuid, const std::string& itemGuid);

// ---- play links and the media service ---------------------------------------------------

// POST handler: the play link of the request's media file from the media
// service, answered with the "/v" prefix.
void PlayItem(httpserver::Context& c);
// Ends a playback at the media service.
model::Result PlayQuit(const model::ItemPlayReq& req);
// The media service's description of the media file.
model::Result QueryMedia(const model::ItemPlayReq& req);
// The playable qualities of the media file (probed first when needed).
model::Result GetMediaQuality(const model::ItemPlayReq& req);
// POST handler: stores the caller's skip settings of a season or folder.
void SetConfigByItem(httpserver::Context& c);
// POST handler of the media-service pass-through; it lets through what the
// caller's rights and the libraries the caller may access allow.
void ProxyToMediaSrv(httpserver::Context& c);

// ---- stream lists ----------------------------------------------------------------------

// GET handler: the media files and streams of the item ("guid").
void StreamList(httpserver::Context& c);
// POST handler: the on-demand stream answer of one media file.
void StreamSingle(httpserver::Context& c);
// The stream list of an item: each media file is re-probed first when
// needed (a file on a cloud-drive mount only with `beforePlay`).
nlohmann::ordered_json GetStreamList(const std::string& itemGuid, bool beforePlay);

}  // namespace zelk::handler
