// The movie builder: turns a file that the metadata service named as a film
// into the library's Movie item, or into one more media version of the movie
// the library already has, and re-identifies an existing item as a film.
//
// A new movie is stored whole in one transaction (item, media file,
// placeholder stream, library link, credits and tags), then announced to the
// search index; its images are queued for download before the commit, and
// queued again after it when a removal deleted their files meanwhile. A
// re-identification likewise commits in one transaction, so a failure leaves
// the catalogue as it was.
//
// Thread safety: every function is thread-safe. Build holds the named lock
// "scraper_<library guid>_zelkId_<zelk id>" for its whole run, so that files
// of one film built at once give one movie; inside it, the existing movie's
// own lock while a file is merged into it. SaveItemToMovie takes no named
// lock (the caller serialises re-identifications). Sends to the image and
// index queues wait while the queue is full.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "infra/mlog/mlog.h"
#include "internal/common/media_file_message.h"
#include "internal/model/tagtype/tagtype.h"
#include "internal/pkg/clouditem/records.h"
#include "internal/service/cloud/cloud.h"
#include "internal/service/model/item_scrap.h"
#include "internal/storage/media_file.h"

namespace zelk::movie {

// The media record that now stands for the file of `msg`: of a new movie
// made from `movie`, or of the library's movie of the same zelk id and
// language, to which the file is added. `cleanData` only supplies the pinyin
// map (pinyin and sort title stay empty without it). None without a movie
// record or when nothing was stored (logged).
std::optional<storage::ItemMedia> Build(const mlog::Context& ctx, const std::optional<clouditem::Movie>& movie,
                                        const std::optional<clouditem::CleanData>& cleanData,
                                        const common::MediaFileMessage& msg, tagtype::RecognitionStatus status);

// Re-identifies the item params.ItemGuid as the film of `result`. When the
// library (params.AncestorGuid) holds that film under another guid, the item
// is folded into it (media files, play records and the stream tags of
// params.StreamTagList move over; the item goes) and params.ItemGuid becomes
// the survivor's guid. Otherwise the item keeps its guid and is rewritten as
// the film: with `rescrap` its row is replaced whole and keeps its library
// link; without, its non-empty columns are updated and it gets a library
// link. Then the remote subtitles are asked for. Failures are logged and
// leave the catalogue unchanged; nothing happens without a movie record.
void SaveItemToMovie(const cloud::ScrapResult& result, model::ItemScrapParams& params, bool rescrap);

// A known id (source "imdb_id", "tmdb_id" or "zelk_id") as a recognition
// result: the library's Movie of that id and language (a result with only
// ItemGuid set, not adult), else the metadata service's answer. Second: the
// answer's adult flag. An empty id gives none without asking anyone.
std::pair<std::optional<cloud::ScrapResult>, bool> ScrapMovieBySourceId(const std::string& sourceId,
                                                                        const std::string& lan,
                                                                        const std::string& source,
                                                                        const std::string& libraryGuid);

// The metadata service's answer for the id: a Movie result when it names a
// movie with a zelk id, else an Episode result for an episode with a season
// number of 0 or more, else none (also on a failed request, logged). The
// library guid is not used.
std::pair<std::optional<cloud::ScrapResult>, bool> ScrapMovieBySourceIdByRemote(const std::string& sourceId,
                                                                                const std::string& lan,
                                                                                const std::string& source,
                                                                                const std::string& libraryGuid);

// The same, asking the service to identify the file anew (`fileHash` sent
// along).
std::pair<std::optional<cloud::ScrapResult>, bool> ReScrapMovieBySourceId(const std::string& sourceId,
                                                                          const std::string& lan,
                                                                          const std::string& source,
                                                                          const std::string& libraryGuid,
                                                                          const std::string& fileHash);

}  // namespace zelk::movie
