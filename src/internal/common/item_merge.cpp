/*
 * Merges in two ways: MergeItem folds one stored item into others and drops it from the search
 * index, while MergeItemByGuid attaches a new media file to an item already stored. In both, the
 * storage commit decides success; the index and create time updates after it only log their
 * failures.
 */
#include "internal/common/item_merge.h"

#include <fmt/ranges.h>

#include "infra/clock/clock.h"
#include "infra/zlog/zlog.h"
#include "internal/common/item_record.h"
#include "internal/common/item_tag.h"
#include "internal/common/scan_state.h"
#include "internal/service/search/search.h"
#include "internal/storage/commit.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/item_merge.h"

namespace zelk::common {
namespace {

void TouchCreateTime(const zlog::Entry& log, const std::string& guid, std::int64_t now) {
  if (auto r = storage::UpdateItem(guid, {{"create_time", db::Value(now)}}); !r) {
    log.Error("update item {} create time error : {}", guid, r.error().Text());
  }
}

}  // namespace

Status MergeItem(const std::string& sourceGuid, const std::string& mediaTargetGuid,
                 const std::vector<storage::ItemTag>& tags, const std::string& tagTargetGuid) {
  storage::ItemMergeRows merge{sourceGuid, mediaTargetGuid, tagTargetGuid, GetMergeTagList(tagTargetGuid, tags)};
  if (!merge.AddTags.empty()) {
    std::vector<std::string> texts;
    for (const storage::ItemTag& t : merge.AddTags) texts.push_back(t.Type.Name() + ":" + t.Tag);
    zlog::Debug("merge append tag list : {}", fmt::join(texts, ","));
  }
  // Runs before the index is touched: if the row merge fails, the source item keeps its search
  // document.
  if (auto r = storage::MergeItemRows(merge); !r) return r;
  // The duplicate must not stay findable by search; a failure here only
  // leaves a document that points to a removed item.
  if (auto r = search::DelIndexByGuid(sourceGuid); !r) {
    zlog::Warn("delete index of merged item {} error : {}", sourceGuid, r.error().Text());
  }
  return {};
}

// None means either that the item is missing or that the commit failed; only the latter is logged
// here.
std::optional<storage::ItemMedia> MergeItemByGuid(const mlog::Context& ctx, const std::string& guid,
                                                  const MediaFileMessage& msg) {
  const zlog::Entry log = mlog::GetLogger(ctx, {{"mergeItemByGuid", guid}});
  std::optional<storage::Item> item = storage::GetItem(guid);
  if (!item) return std::nullopt;

  storage::ItemMedia media = GetDefaultItemMedia(msg);
  // Set before the stream is derived, so that the stream is built from a media that already names
  // its item.
  media.ItemGuid = guid;
  storage::MediaStream stream = GetDefaultMediaStream(media);
  RunScanHook(&ScanHooks::beforeMergeCommit, guid);
  // The media is passed without a move because it is returned at the end.
  if (auto r = storage::CommitItemV2({.media = media, .stream = std::move(stream), .mediaJoinsStoredItem = true}); !r) {
    log.Error("create item media error : {}", r.error().Text());
    return std::nullopt;
  }

  const std::int64_t now = clock::NowMillis();
  const std::string& type = item->Type.Name();
  // An episode passes the new time to its parent and grandparent, whichever exist, and its own row
  // is not touched here. Types other than these three change no create time.
  if (type == itemtype::Video.Name() || type == itemtype::Movie.Name()) {
    TouchCreateTime(log, guid, now);
  } else if (type == itemtype::Episode.Name()) {
    auto [parent, grandParent] = storage::GetParentAndGrandParentItemByItem(&*item);
    if (parent) TouchCreateTime(log, parent->Guid, now);
    if (grandParent) TouchCreateTime(log, grandParent->Guid, now);
  }
  return media;
}

}  // namespace zelk::common
