// Catalogue rows to Jellyfin items: movies, loose videos, series, folders,
// seasons, episodes and libraries, with their media source, user data,
// people and genres.
//
// Identifiers: a playable item (movie, loose video, episode) is addressed by
// its media file's guid and its media source's "Id" is the catalogue item's
// guid; series, seasons, folders and libraries by their item guid.
//
// Builders take their row by value: the numbering rules adjust it. They read
// the catalogue (streams, play record, people, genre tags, an episode's
// parents) and the server id, one read per kind for a whole page; read
// failures give empty values. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/jellyfin/svc/items_resp.h"
#include "internal/storage/item.h"
#include "internal/storage/stream.h"

namespace zelk::svc {

// Dispatch by catalogue type; none for an empty row, an episode without its
// season or series, and a type that has no mapping.
std::optional<itemsResp::Item> buildItem(storage::ItemItemMedia row, const std::string& userGuid,
                                         const std::string& parentId);
// The items of a page of rows in their order, rows without a mapping left
// out; what the builders read is read once for the whole page.
std::vector<itemsResp::Item> buildItems(std::vector<storage::ItemItemMedia> rows, const std::string& userGuid,
                                        const std::string& parentId);
// The same for rows that are all episodes.
std::vector<itemsResp::Item> buildEpisodeItems(std::vector<storage::ItemItemMedia> rows, const std::string& userGuid);
// The item of a media file (none for an unknown guid).
std::optional<itemsResp::Item> buildItemByMediaGuid(const std::string& userGuid, const std::string& mediaGuid,
                                                    const std::string& parentId);
// Movies and loose videos; none without an item guid.
std::optional<itemsResp::Item> buildBaseItem(storage::ItemItemMedia row, const std::string& userGuid,
                                             const std::string& parentId);
// Series and folders.
itemsResp::Item buildFolderItem(storage::ItemItemMedia row, const std::string& parentId);
itemsResp::Item buildSeasonItem(storage::ItemItemMedia row, const std::string& parentId);
// None without an item guid or when the season or its series is missing.
std::optional<itemsResp::Item> buildEpisodeItem(storage::ItemItemMedia row, const std::string& userGuid,
                                                const std::string& parentId = "");
itemsResp::Item buildMdbItem(const storage::Item& library);
// The media source of the row's media file and its run time in ticks (0 when
// the probe gave no duration); none (and 0) when the file has no streams.
std::pair<std::optional<itemsResp::MediaSource>, std::int64_t> buildMediaSource(const storage::ItemItemMedia& row);
std::vector<std::pair<std::string, std::string>> buildProviderIds(const storage::Item& row);
// Appends the item's first 100 credited people.
void fillPersonItem(const std::string& itemGuid, itemsResp::Item& item);
// Appends the names of the item's genre tags found in the genre table.
void fillGenres(const std::string& itemGuid, itemsResp::Item& item);
// The person as the people search answers it.
itemsResp::Person PersonSearchForm(const std::string& guid, const std::string& name, const std::string& serverId);

// The overview without the trailing characters of the source credit
// ("©", "豆", "瓣" in any order).
std::string CleanOverview(std::string_view overview);

// The streams of a media file in the order players number them: video,
// audio, embedded subtitles, then external subtitles; within a kind by the
// probe's index in the file, external subtitles newest first. A stream's
// "Index" in the media source is its position here, and the subtitle route
// finds a subtitle by it.
std::vector<const storage::MediaStream*> StreamsInPlayerOrder(std::span<const storage::MediaStream> streams);

// Seconds to ticks of 100 ns.
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;

}  // namespace zelk::svc
