/*
 * Connects the search package to the media index module by translating documents, results and hits
 * between the two sets of types. The adapter keeps no state: each call goes to the module's free
 * functions, which work on the one index of the process. Error codes and messages pass through
 * unchanged, so callers must look at Code themselves.
 */
#include "internal/service/search/facade.h"

#include "infra/zelk-media-search/indexmgr/indexmgr.h"
#include "infra/zelk-media-search/zelkmediasearch.h"

namespace zelk::search {

namespace {

// Copies field by field, so the caller's document is untouched. A field added to ZelkIndex reaches
// the index only if it is added here as well.
indexmgr::MediaItem ToMediaItem(const ZelkIndex& d) {
  return indexmgr::MediaItem{.ID = d.ID,
                             .Name = d.Name,
                             .Py = d.Py,
                             .Pinyin = d.Pinyin,
                             .Alias = d.Alias,
                             .Desc = d.Desc,
                             .Persons = d.Persons,
                             .Actors = d.Actors,
                             .Roles = d.Roles,
                             .Type = d.Type,
                             .Tags = d.Tags};
}

FacadeResult FromResult(const zelkmediasearch::Result& r) {
  FacadeResult out{.Code = r.Code, .Msg = r.Msg};
  // Checked from the outside in: contains is meaningful only on an object, and reading a missing
  // key of a const object is not allowed. Anything but an integer leaves Indexed empty, which
  // differs from a count of 0.
  if (r.Data.is_object() && r.Data.contains("indexed") && r.Data["indexed"].is_number_integer()) {
    out.Indexed = r.Data["indexed"].get<std::int64_t>();
  }
  return out;
}

// The process's media index.
class MediaIndex final : public IndexFacade {
 public:
  FacadeResult AddMediaIndex(const ZelkIndex& doc) override {
    return FromResult(zelkmediasearch::AddMediaIndex(ToMediaItem(doc)));
  }
  FacadeResult AddMediaIndexBatch(const std::vector<ZelkIndex>& docs) override {
    std::vector<indexmgr::MediaItem> items;
    items.reserve(docs.size());
    for (const auto& d : docs) items.push_back(ToMediaItem(d));
    return FromResult(zelkmediasearch::AddMediaIndexBatch(items));
  }
  FacadeResult DelMediaIndex(const std::string& id) override { return FromResult(zelkmediasearch::DelMediaIndex(id)); }
  FacadeResult DelMediaAll() override { return FromResult(zelkmediasearch::DelMediaAll()); }
  FacadeResult SetMediaIndexDir(const std::string& path) override {
    return FromResult(zelkmediasearch::SetMediaIndexDir(path));
  }
  FacadeSearchResult SearchMedia(const std::string& text, std::int64_t size, std::int64_t from,
                                 const SearchMatches& matches) override {
    auto r = zelkmediasearch::SearchMedia(indexmgr::SearchItem{
        .Text = text, .Size = static_cast<int>(size), .From = static_cast<int>(from), .Matches = matches});
    FacadeSearchResult out{.Code = r.Code, .Msg = r.Msg, .Total = r.Total, .Cost = r.Cost, .MaxScore = r.MaxScore};
    out.Hits.reserve(r.Hits.size());
    // The result is a local copy of the answer, so its strings can be moved out; the order of the
    // hits is kept.
    for (auto& h : r.Hits)
      out.Hits.push_back(FacadeHit{.ID = std::move(h.ID), .Score = h.Score, .Type = std::move(h.Type)});
    return out;
  }
  bool Ready() override { return zelkmediasearch::IndexReady(); }
  std::string NotReadyReason() override {
    // Tells apart the two cases a user can act on: no folder configured, or a folder that is named
    // but could not be opened.
    const std::string dir = indexmgr::MediaIndexDir();
    if (dir.empty()) return "no index folder is named: the metadata folder is not set";
    return "the index at " + dir + " is not open: its folder is missing or unreachable, or opening it failed";
  }
  FacadeResult BeginRebuild() override { return FromResult(zelkmediasearch::BeginRebuild()); }
  FacadeResult EndRebuild(bool completed) override { return FromResult(zelkmediasearch::EndRebuild(completed)); }
};

}  // namespace

std::shared_ptr<IndexFacade> MakeMediaIndexFacade() {
  // Several facades may exist side by side, but they all reach the same index.
  return std::make_shared<MediaIndex>();
}

}  // namespace zelk::search
