/*
 * Recomputes the tags derived from an item's media and stores them per tag type, leaving tags of
 * other types alone. Match tags are copied from the item straight to its parent and grandparent.
 * Stream tags are written to the item first, then each container is rebuilt from the stored tags
 * of its direct children, so the levels must be handled from the bottom up.
 */
#include "internal/service/tag/tag.h"

#include <set>

#include "infra/zlog/zlog.h"
#include "internal/model/tagtype/tagtype.h"
#include "internal/storage/item_lookup.h"
#include "internal/storage/media_file.h"
#include "internal/util/recover.h"

namespace zelk::tag {
namespace {

// ReplaceStreamTags replaces by this list and RollUp reads by it, so each type that
// GetStreamListAndTagListByGuid produces has to be in it.
const std::vector<tagtype::TagType>& StreamTagTypes() {
  static const std::vector<tagtype::TagType> types{tagtype::Resolution, tagtype::AudioType, tagtype::ColorRange};
  return types;
}

void ReplaceStreamTags(const std::string& guid, const std::vector<storage::ItemTag>& tags) {
  (void)storage::ReplaceTagByItemGuidAndType(guid, StreamTagTypes(), tags);
}

// A container (season, series) carries the distinct stream tags of its
// children; one without children, or whose children carry none, keeps its own.
void RollUp(const std::string& containerGuid) {
  const std::vector<std::string> children = storage::GetItemGuidByParentGuid(containerGuid);
  if (children.empty()) return;
  std::vector<storage::ItemTag> tags;
  for (const tagtype::TagType& type : StreamTagTypes()) {
    // The set is taken over all children at once: two episodes with 1080p and one with 4k give the
    // container one 1080p and one 4k.
    for (const std::string& text : storage::GetTagSetByItemGuidsAndType(children, type)) {
      tags.push_back({containerGuid, text, type});
    }
  }
  if (!tags.empty()) ReplaceStreamTags(containerGuid, tags);
}

}  // namespace

// The containers are not merged from all their children, as RollUp does: they take this item's
// statuses, so the episode rebuilt last decides what season and series show.
void RebuildMatchTag(const std::string& itemGuid) {
  std::optional<storage::Item> item = storage::GetItem(itemGuid);
  if (!item) return;
  std::vector<std::string> guids{item->Guid};
  auto [parent, grandParent] = storage::GetParentAndGrandParentItemByItem(&*item);
  if (parent) guids.push_back(parent->Guid);
  if (grandParent) guids.push_back(grandParent->Guid);

  const std::vector<std::int64_t> statuses = storage::GetAllRecognitionStatusByItemGuid(itemGuid);
  if (statuses.empty()) return;
  for (const std::string& guid : guids) {
    std::vector<storage::ItemTag> tags;
    // Started afresh for each guid, since each level needs the full list. Statuses 2, 2, 1 become
    // the tags "2" and "1".
    std::set<std::int64_t> seen;
    for (std::int64_t status : statuses) {
      if (seen.insert(status).second) tags.push_back({guid, std::to_string(status), tagtype::MatchType});
    }
    (void)storage::ReplaceTagByItemGuidAndType(guid, {tagtype::MatchType}, tags);
  }
}

std::pair<std::vector<storage::MediaStream>, std::vector<storage::ItemTag>> GetStreamListAndTagListByGuid(
    const std::string& itemGuid) {
  std::vector<storage::MediaStream> streams =
      storage::GetMediaStreamByItemGuidAndType(itemGuid, {"video", "audio", "subtitle"});
  std::vector<storage::ItemTag> tags;
  for (const storage::MediaStream& s : streams) {
    if (s.CodecType == "video") {
      tags.push_back({itemGuid, s.ResolutionType, tagtype::Resolution});
      tags.push_back({itemGuid, s.ColorRangeType, tagtype::ColorRange});
    } else if (s.CodecType == "audio") {
      tags.push_back({itemGuid, s.AudioType, tagtype::AudioType});
    }
  }
  return {std::move(streams), std::move(tags)};
}

void RebuildStreamTag(const std::string& itemGuid) {
  util::HandleRecover("RebuildStreamTag", [&] {
    ReplaceStreamTags(itemGuid, GetStreamListAndTagListByGuid(itemGuid).second);
    std::optional<storage::Item> item = storage::GetItem(itemGuid);
    if (!item || item->ParentGuid.empty()) return;
    auto [parent, grandParent] = storage::GetParentAndGrandParentItemByItem(&*item);
    RollUp(item->ParentGuid);
    // Comes after the parent's roll-up because it reads the tags that step has just stored on the
    // parent.
    if (parent && grandParent) RollUp(grandParent->Guid);
  });
}

}  // namespace zelk::tag
