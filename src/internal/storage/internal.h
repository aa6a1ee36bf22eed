// Package-private pieces of storage.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/errors/errors.h"

namespace zelk::db {
class Conn;
struct RowKey;
}  // namespace zelk::db

namespace zelk::storage {

struct CommitParts;
struct MediaServer;
struct SysMetadata;
struct ItemMergeRows;
struct MovedFolderItem;

class Library;

// The library bound now (see storage.h); null when none is.
Library* CurrentLibrary();
// What a statement answers while no library is bound.
Error NotOpenError();

// Moves every user's play record of the old item to the new one on `conn`
// (inside the caller's transaction); a user with records on both keeps the
// more recently updated one, the new item's on a tie.
Status MovePlayRecords(db::Conn& conn, const std::string& oldItemGuid, const std::string& newItemGuid);

// UpdateLogicItemByPath and MoveLogicItemsBelowPath on `conn` (inside the
// caller's transaction); the first answers the guids of the items it changed.
Expected<std::vector<std::string>> UpdateLogicItemByPathOn(db::Conn& conn, const std::string& oldPath,
                                                           const std::string& newPath);
Status MoveLogicItemsBelowPathOn(db::Conn& conn, const std::string& oldDir, const std::string& newDir,
                                 std::vector<MovedFolderItem>& moved);

// The tables whose changed rows a library's commits note by the item they
// belong to, so that a list's count follows a commit without a full count.
std::vector<db::RowKey> ListRowKeys();

// A duration as the statement logs write it ("12.5ms").
std::string FormatDuration(std::chrono::nanoseconds d);

// Fails with a NotFound error naming `what` when the item is not stored on
// `conn` (inside the caller's transaction, so that rows written onto it in
// that transaction never name an item removed since the caller read it).
Status ItemStandsOn(db::Conn& conn, const std::string& itemGuid, std::string_view what);

// Inserts the lists of a commit on `conn` (inside the caller's transaction),
// each non-empty list as one multi-row insert, in the order CommitParts names.
Status InsertCommitParts(db::Conn& conn, CommitParts& parts);

// The merge of MergeItemRows on `conn` (inside the caller's transaction),
// without its checks of the guids. An empty tag target takes no creation time.
Status MergeItemRowsOn(db::Conn& conn, const ItemMergeRows& merge);

// The item's create_time on `conn`; none when the row is missing.
Expected<std::optional<std::int64_t>> CreateTimeOf(db::Conn& conn, const std::string& guid);

// Stamps both times (ms) and inserts the server row on `conn` (inside the
// caller's transaction); direct_link_enable 0 is stored as 1.
Status InsertMediaServer(db::Conn& conn, MediaServer server);
// SaveSysMetadata on `conn` (inside the caller's transaction).
Status SaveSysMetadata(db::Conn& conn, SysMetadata row);

// Orders `rows` by `less`, rows that compare equal keeping their order, and
// moves each row at most once: records of many text fields cost more to
// move than to compare, and rows read in index order are mostly in order
// already (then nothing moves).
template <class R, class Less>
void StableOrder(std::vector<R>& rows, Less less) {
  if (std::is_sorted(rows.begin(), rows.end(), less)) return;
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return less(rows[a], rows[b]); });
  std::vector<R> sorted;
  sorted.reserve(rows.size());
  for (const std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

}  // namespace zelk::storage
