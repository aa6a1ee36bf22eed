// The text search of the apps, the two routes that start and watch a rebuild
// of the search index, and the library overviews: the libraries a user may
// read and the per-user counts of the home screen.
#pragma once

#include <string>
#include <vector>

#include "internal/model/item_info.h"
#include "internal/model/model.h"
#include "internal/storage/item.h"

namespace zelk::handler {

// The code of a rebuild refused because one is under way.
inline constexpr std::int64_t kIndexRebuildingCode = -3580;

// The items and people the index finds for `text`, best first, limited to
// the libraries the user may read (req.AncestorGuid narrows them to one): at
// most 20 items of one type, people merged by their zelk id and left out
// when none of their titles is readable. A one-character query keeps only
// entries whose title or name contains it. An empty text answers [].
model::Result GetSearchList(const std::string& text, const model::ItemListReq& req);

// Each entry's "genres": the numbers of the "Genre" tags of its row among
// `rows`, in the order read (a tag that is no number gives 0).
void patchGenreTag(std::vector<model::ItemInfo>& list, const std::vector<storage::Item>& rows);

// Clears the index and rebuilds it in the background; -3580 "index is
// rebuilding" while a rebuild is under way or starting. `accepted` is set
// from the moment a rebuild is accepted until it has ended, so that two
// requests cannot both clear the index and start one, and the state route
// answers true before the rebuild has taken the index's own marker (the
// handler state's SearchRebuildAccepted).
model::Result RebuildSearchIndex(const std::shared_ptr<std::atomic<bool>>& accepted);
// {"rebuilding": bool}: true from the moment a rebuild is accepted (the mark
// RebuildSearchIndex sets) until it has ended.
model::Result GetSearchIndexStatus(const std::atomic<bool>& accepted);

// The libraries the user may read, each with its posters, category and view
// type; [] when none. A failure answers its code and message.
model::Result GetMediaDBList(const std::string& userGuid);

// {"favorite", "movie", "total", "tv", "video", <library guid>...}: the
// user's counts, kept per user in the summary cache (300 s, cleared by
// favourite and administration changes).
model::Result GetMediaDBSum(const std::string& userGuid);

}  // namespace zelk::handler
