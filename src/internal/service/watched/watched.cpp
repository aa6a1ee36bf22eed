/*
 * Creates and updates a user's play records to keep the watched mark. InsertWatchItem is the one
 * place that inserts; CreateWatchItem and StoreWatchItem each hand back one half of its result.
 * SetItemRecordWatchStatus looks for a stored record first and then either inserts one or changes
 * only the columns concerned.
 */
#include "internal/service/watched/watched.h"

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/storage/item_lookup.h"

namespace zelk::watched {
namespace {

// The new record and the insert's outcome (a failure is logged).
std::pair<storage::ItemUserPlay, Status> InsertWatchItem(std::int8_t watched, const ItemPlayReq& req) {
  // Read once, so that a new record has equal create and update times.
  const std::int64_t now = clock::NowMillis();
  storage::ItemUserPlay record{.ItemGuid = req.ItemGuid,
                               .UserGuid = req.UserGuid,
                               .Ts = req.Ts,
                               .Watched = watched,
                               .MediaGuid = req.MediaGuid,
                               .VideoGuid = req.VideoGuid,
                               .AudioGuid = req.AudioGuid,
                               .SubtitleGuid = req.SubtitleGuid,
                               .DirectLinkAudioIndex = req.DirectLinkAudioIndex.value_or(-1),
                               .Resolution = req.Resolution,
                               .Bitrate = req.Bitrate,
                               .Visible = 1,
                               .CreateTime = now,
                               .UpdateTime = now};
  // An unknown item does not stop the insert; the record just keeps its default type.
  if (std::optional<storage::Item> item = storage::GetItem(req.ItemGuid)) record.Type = item->Type.Name();
  auto r = storage::CreateItemUserPlay(record);
  if (!r) zlog::Error("create watch item failed : {}", r.error().Text());
  return {std::move(record), std::move(r)};
}

}  // namespace

bool SetItemRecordWatchStatus(const std::string& userGuid, const std::string& guid, std::int8_t watched) {
  std::optional<storage::ItemUserPlay> record = storage::GetStoredUserPlay(userGuid, guid);
  if (!record) {
    // Clearing a mark that was never stored changes nothing, so no row is made for it.
    if (watched != 1) return false;
    // A record that could not be stored changed nothing.
    return InsertWatchItem(1, {.UserGuid = userGuid, .ItemGuid = guid}).second.has_value();
  }
  // Marking a watched record again ends here, so a resume position saved since then is kept.
  if (record->Watched == watched) return false;
  storage::PlayChangeSet set{{"watched", db::Value(static_cast<std::int64_t>(watched))}};
  // A video marked watched starts over the next time it is played.
  if (watched == 1) set.emplace("ts", db::Value(std::int64_t{0}));
  if (auto r = storage::UpdateUserPlayProps(userGuid, guid, set); !r) {
    zlog::Error("update watch status of {} failed : {}", guid, r.error().Text());
    return false;
  }
  return true;
}

storage::ItemUserPlay CreateWatchItem(std::int8_t watched, const ItemPlayReq& req) {
  return InsertWatchItem(watched, req).first;
}

Status StoreWatchItem(std::int8_t watched, const ItemPlayReq& req) {
  return InsertWatchItem(watched, req).second;
}

}  // namespace zelk::watched
