// Play records (table item_user_play): per user and item, where playback
// stopped, whether the item counts as watched, the media file and streams
// chosen, and whether the record shows in the continue-watching list. And the
// per-user skip settings of an item (table item_play_config).
//
// Times are Unix milliseconds; the caller sets them on a new record. Every
// write of play records holds the package write lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/value.h"

namespace zelk::db {
template <class R>
class Mapping;
}

namespace zelk::storage {

// On insert a 0 in DirectLinkAudioIndex stores -1 and a 0 in Visible stores 1
// (the columns' defaults); updates write the values given, 0 included.
struct ItemUserPlay {
  std::string ItemGuid{};
  std::string UserGuid{};
  std::int64_t Ts = 0;  // resume position in seconds; 0 none
  std::int8_t Watched = 0;
  std::string MediaGuid{};
  std::string VideoGuid{};
  std::string AudioGuid{};
  std::string SubtitleGuid{};
  std::int64_t DirectLinkAudioIndex = 0;
  std::string Resolution{};
  std::int64_t Bitrate = 0;
  std::string Type{};
  std::int64_t Visible = 0;
  std::int64_t CreateTime = 0;
  std::int64_t UpdateTime = 0;
};

// One entry of the continue-watching list: ItemGuid, Ts, Type, MediaGuid,
// VideoGuid, AudioGuid, SubtitleGuid, ParentGuid and AncestorGuid are read.
struct PlayItem : ItemUserPlay {
  std::string ParentGuid{};
  std::string AncestorGuid{};
};

struct ItemPlayConfig {
  std::string ItemGuid{};
  std::string UserGuid{};
  std::uint64_t SkipOpening = 0;
  std::uint64_t SkipEnding = 0;
};

using PlayChangeSet = std::map<std::string, db::Value>;

// Single-record reads answer none on any failure. An empty list of item
// guids matches nothing.
//
// A position is offered only while it lies before the end of the file its
// record names (of the item's one file when it names none; a file of unknown
// length offers it): reads said to offer positions read any other as 0, and
// lists of positions leave such records out. The stored value stays.
//
// The record as stored, for those who write it.
std::optional<ItemUserPlay> GetStoredUserPlay(const std::string& userGuid, const std::string& itemGuid);
// The record with its position as offered.
std::optional<ItemUserPlay> GetOfferedUserPlay(const std::string& userGuid, const std::string& itemGuid);
// The user's records of the items in one read, in no particular order,
// positions as offered.
std::vector<ItemUserPlay> GetOfferedUserPlays(const std::string& userGuid, const std::vector<std::string>& itemGuids);
// The user's most recently updated record among the items.
std::optional<ItemUserPlay> GetUserLastPlay(const std::string& userGuid, const std::vector<std::string>& itemGuids);
// The user's most recently updated record among the parent's direct children.
std::optional<ItemUserPlay> GetLastPlayRecordByParent(const std::string& userGuid, const std::string& parentGuid);
// The user's most recently updated record among the items that offers a
// position; ItemGuid, Ts, Type, Watched, MediaGuid, VideoGuid,
// AudioGuid, SubtitleGuid and UpdateTime read.
std::optional<ItemUserPlay> GetUserPlayRecordValidTimestamp(const std::string& userGuid,
                                                            const std::vector<std::string>& itemGuids);
// The user's records among the items marked watched (ts 0 and watched 1);
// empty on failure (logged).
std::vector<ItemUserPlay> GetUserWatchedRecord(const std::string& userGuid, const std::vector<std::string>& itemGuids);
// Their number; 0 on failure (logged).
std::int64_t CountWatchedRecord(const std::string& userGuid, const std::vector<std::string>& itemGuids);
// The user's records among the items, ItemGuid, Watched, Ts (as offered) and
// VideoGuid read; empty on failure (logged).
std::vector<ItemUserPlay> GetUserWatchRecordList(const std::string& userGuid,
                                                 const std::vector<std::string>& itemGuids);
// The continue-watching list: the user's unwatched, visible movie, episode
// and video records offering a position in the libraries, one per library and
// title (a season's episodes share their season; in a library of category
// "Others" the videos of one folder share it), the most recent of each,
// newest first, at most `limit`. Empty on failure (logged).
std::vector<PlayItem> GetVisibleUserPlaylist(const std::string& userGuid, const std::vector<std::string>& libraryGuids,
                                             std::int64_t limit);

// Inserts the record as given (with the insert defaults above).
Status CreateItemUserPlay(const ItemUserPlay& record);
// Writes exactly the given columns (names checked) of the user's record of
// the item.
Status UpdateUserPlayProps(const std::string& userGuid, const std::string& itemGuid, const PlayChangeSet& set);
// Sets the record's UpdateTime to now and writes its ts, video_guid,
// audio_guid, subtitle_guid, media_guid, resolution, bitrate, visible,
// update_time, watched and direct_link_audio_index; never type or
// create_time.
Status UpdateItemUserPlay(ItemUserPlay& record);
// The given columns on the user's records of all the items, one statement per
// 100 items under one hold of the write lock. At the first failing statement
// the error is logged and returned; earlier batches stay written.
Status UpdateUserPlayPropsByItemGuids(const std::string& userGuid, const std::vector<std::string>& itemGuids,
                                      const PlayChangeSet& set);
// Moves every user's record of the old item to the new one, in one
// transaction. A user with records on both keeps the more recently updated
// one (the new item's on a tie); no user's progress is dropped otherwise.
Status UpdateUserPlayItemGuid(const std::string& oldItemGuid, const std::string& newItemGuid);
// Points every user's record that names the old media file at the new one
// (a file whose content was replaced at its path has a new media row).
Status UpdateUserPlayMediaGuid(const std::string& oldMediaGuid, const std::string& newMediaGuid);
// Deletes every user's record of the item.
Status DelUserPlayRecordByItemGuid(const std::string& itemGuid);

// Statements per batch of UpdateUserPlayPropsByItemGuids.
inline constexpr std::size_t PlayPropsBatchSize = 100;

// Per-user skip settings of an item. The play service serialises its
// read-then-write per user and item with a named lock of its own; these take
// no write lock.
namespace playConfig {
// The row of that item and user, or none (also on failure).
std::optional<ItemPlayConfig> GetItemPlayConfig(const std::string& itemGuid, const std::string& userGuid);
// Inserts a new row. Skip values above the largest signed 64-bit value cannot
// be stored and are refused.
Status CreateItemPlayConfig(const ItemPlayConfig& config);
// Writes the given columns of the existing row (never inserts). Negative skip
// values are refused (they stand for unsigned values that cannot be stored).
Status UpdateItemPlayConfig(const std::string& itemGuid, const std::string& userGuid, const PlayChangeSet& set);
}  // namespace playConfig

const db::Mapping<ItemUserPlay>& ItemUserPlayMapping();
const db::Mapping<PlayItem>& PlayItemMapping();
const db::Mapping<ItemPlayConfig>& ItemPlayConfigMapping();

}  // namespace zelk::storage
