// The media index facade: checks arguments and answers every call with a
// result code and a message.
//
//   0  "success"                 the operation succeeded
//   2  "empty path" / the path problem, "empty media id", "empty search text"
//   3  "empty index directory"   no index directory has been set
//  -1  the error's text          the index failed
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "infra/zelk-media-search/indexmgr/types.h"

namespace zelk::zelkmediasearch {

using indexmgr::MediaItem;
using indexmgr::SearchItem;

struct Result {
  std::string Msg;
  int Code = 0;
  nlohmann::json Data;  // null when there is nothing to add
};
void to_json(nlohmann::json& j, const Result& r);

// The search answer has the same fields and keys as the index manager's.
using indexmgr::DocumentMatch;
using indexmgr::SearchResult;

// Points the index at path (absolute and clean). A new directory is opened in
// the background; the answer does not wait for it.
Result SetMediaIndexDir(const std::string& path);
Result AddMediaIndex(const MediaItem& document);
// Documents without an id are left out; Data is {"indexed": n} when n > 0
// documents were sent.
Result AddMediaIndexBatch(const std::vector<MediaItem>& documents);
Result DelMediaIndex(const std::string& id);
Result DelMediaAll();
// Whether the index of the set directory is open for writing.
bool IndexReady();
// A full rebuild writes between these (see indexmgr::BeginRebuild).
Result BeginRebuild();
Result EndRebuild(bool completed);
// Total is the engine's estimate of the matches: exact when every match is
// on the page.
SearchResult SearchMedia(SearchItem item);

}  // namespace zelk::zelkmediasearch
