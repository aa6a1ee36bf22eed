// The media rows a scan's pairing keeps until the scan's end (table
// kept_media): a row whose path took another row's content, or whose file
// was rewritten, while its content may still turn up at another path of
// the library. A kept row is moved out of item_media and back in one
// transaction, so no reader of the catalogue's media files meets it; its
// item stays as it stood (its path is not rewritten). Only the pairing and
// the merge by file hash read the kept rows, and the judgements of whether
// an item is left without files count them.
//
// A kept row's `Path` is the path it left. Thread-safe; the functions taking
// a connection run inside the caller's transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "internal/storage/db/conn.h"
#include "internal/storage/media_file.h"

namespace zelk::storage {

// The rows kept for the library's scans, by the path they left.
std::vector<ItemMedia> ListKeptMedia(const std::string& libraryGuid);
// The item's kept rows.
std::vector<ItemMedia> ListKeptMediaOfItem(const std::string& itemGuid);
// The library's kept rows with that file hash, as ListMediaByFileHash
// chooses them (item_lookup.h).
std::vector<ItemMedia> ListKeptMediaByFileHash(const std::string& fileHash, const std::string& libraryGuid,
                                               const std::string& lan, bool plainVideos);
// Whether rows are kept for the library's scans.
Expected<bool> HasKeptMedia(const std::string& libraryGuid);
// Locked. The kept row deleted: it as it was kept, none when no row of that
// guid is kept. Its streams and what else hangs on its guid are the
// caller's.
Expected<std::optional<ItemMedia>> DelKeptMedia(const std::string& guid);

// The media row `guid` leaves item_media for the kept rows of the library.
Status KeepOn(db::Conn& c, const std::string& guid, const std::string& libraryGuid);
// Whether the row `guid` is kept with the hash `fileHash`.
Expected<bool> KeptOn(db::Conn& c, const std::string& guid, const std::string& fileHash);
// The kept row `guid` returns to item_media at `to`; its item's row, while
// it stands at the path the row left, takes `to` with it. The path it left.
Expected<std::string> ReturnOn(db::Conn& c, const std::string& guid, const std::string& to);

// Rows an earlier build parked in item_media under "//displaced/" + their
// guid + the path they left, and item paths naming such a place, become
// kept rows of their library; in a transaction of its own on `c`, at start.
Status AdoptParkedRows(db::Conn& c);

}  // namespace zelk::storage
