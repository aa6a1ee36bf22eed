// Manual identification by administrators: reset an item (its files go back
// to the scrape pipeline as new files), search the metadata service, rescrape
// an item with a chosen match, and take a path off the library's list of
// deleted paths. The request handlers are for the route builders of package
// web; the operations are here for tests. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "infra/errors/errors.h"
#include "infra/httpserver/context.h"
#include "internal/model/model.h"

namespace zelk::handler {

struct ScrapSearchReq {
  std::string Source{};
  std::string SourceKeyword{};
  std::string Lan{};
  std::string ItemGuid{};
};

// -6 for a missing item, a folder or a plain video. Without media guids, or
// with at least as many as the item has files, the whole item (a show with
// its seasons and episodes) is deleted and its files scraped anew; otherwise
// only the named files of the item (-6 when one is not the item's). Each
// file goes back through `handBack` (empty: the scrape pipeline).
using FileHandBack = std::function<void(const std::string& path, const std::string& libraryGuid)>;
model::Result ResetItem(const std::string& guid, const std::vector<std::string>& mediaGuids,
                        const FileHandBack& handBack);
// The metadata service's matches; a failed search is code 0 with null data.
model::Result ScrapSearch(const std::string& userGuid, const ScrapSearchReq& req);
// Takes `path` and everything below it off the library's deleted paths and
// scans it again: -1 for empty arguments, an unknown library or a path
// outside its folders (nothing is changed then); -6 when the path is gone
// (its records are removed all the same).
Expected<bool> RemoveFromBlackByPath(const std::string& libraryGuid, const std::string& path);

void ScrapSearchHandler(httpserver::Context& c);
void ReScrapItemHandler(httpserver::Context& c);
void ResetItemHandler(httpserver::Context& c, const FileHandBack& handBack);
void RemoveFromBlackByPathHandler(httpserver::Context& c);

}  // namespace zelk::handler
