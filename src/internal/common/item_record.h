// The default records of a newly found media file, the two JSON texts kept on
// items, and the folder of a Blu-ray structure. All functions are
// thread-safe; none writes the database.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/media_file_message.h"
#include "internal/pkg/clouditem/records.h"
#include "internal/storage/item.h"
#include "internal/storage/media_file.h"
#include "internal/storage/stream.h"

namespace zelk::common {

// The birth time the media record stores when the file system keeps none:
// the zero time point (year 1, January 1st) in Unix milliseconds.
inline constexpr std::int64_t kNoBirthTime = -62135596800000;

// A loose video's new item and media record. The item: a new guid, the
// file's path and folder, the modification date as its release date,
// fetch_status 3 (built from the file alone) and both times now; the caller
// fills the rest. The media record is GetDefaultItemMedia's, tied to the new
// item, without the message's recognition status (the stored default applies).
std::pair<storage::Item, storage::ItemMedia> GetDefaultItemAndItemMedia(const MediaFileMessage& msg);

// A new media record for the file: path, size, hash, modification time,
// birth time (0 when the file cannot be examined, kNoBirthTime when the file
// system keeps none), the message's recognition status, the cloud-drive
// fields when present, and type 2 for a folder or a name ending ".iso"
// (exact case), else 1. The item guid is left to the caller.
storage::ItemMedia GetDefaultItemMedia(const MediaFileMessage& msg);

// The placeholder video stream of a media file not yet probed (ext1 -1).
storage::MediaStream GetDefaultMediaStream(const storage::ItemMedia& media);

// The JSON text of a pinyin map; empty for no map or an encoding failure.
std::string GetPinYinString(const std::optional<std::map<std::string, std::vector<std::string>>>& pinyin);
// The JSON text of the metadata service's alternative titles; empty for no
// record or an encoding failure.
std::string GetAlternativeTitlesString(const std::optional<clouditem::AlternativeTitles>& titles);

// The folder that holds the "BDMV" folder `path` lies in or is; empty when
// there is none (also for "", "/" and ".").
std::string GetBDMVParentDir(std::string_view path);

}  // namespace zelk::common
