/*
 * Checks the tag rebuilds against a catalogue database filled with rows by direct SQL. Each test
 * builds a small tree, seeds old tags, runs a rebuild on an episode and compares the tags on
 * episode, season and series. The cases cover stale tags that must go and tags that must survive
 * when there is nothing to derive new ones from.
 */
#include "internal/service/tag/tag.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/storage/catalogue_fixture.h"

namespace zelk::tag {
namespace {

class TagRebuildTest : public storage::testing::CatalogueTest {
 protected:
  // A series with one season of two episodes, and a lone movie.
  void Catalogue() {
    AddItem({.Guid = "series", .Type = itemtype::TV}, "lib");
    AddItem({.Guid = "season", .Type = itemtype::Season, .ParentGuid = "series"}, "lib");
    AddItem({.Guid = "ep1", .Type = itemtype::Episode, .ParentGuid = "season"}, "lib");
    AddItem({.Guid = "ep2", .Type = itemtype::Episode, .ParentGuid = "season"}, "lib");
  }
  // Adds one media file to an item; RebuildMatchTag works from the recognition statuses of these
  // rows. The path is built from the guid, so distinct guids give distinct paths.
  void Media(const std::string& guid, const std::string& item, std::int64_t status) {
    Exec("INSERT INTO item_media (guid, item_guid, path, type, recognition_status) VALUES (?, ?, ?, 1, ?)",
         {db::Value(guid), db::Value(item), db::Value("/v/" + guid), db::Value(status)});
  }
  // The random guid lets one media file have several streams. Callers pass "" for the columns that
  // do not apply to the codec type.
  void Stream(const std::string& media, const std::string& codecType, const std::string& resolution,
              const std::string& colorRange, const std::string& audio) {
    Exec(
        "INSERT INTO media_stream (guid, media_guid, codec_type, resolution_type, color_range_type, audio_type) "
        "VALUES (lower(hex(randomblob(16))), ?, ?, ?, ?, ?)",
        {db::Value(media), db::Value(codecType), db::Value(resolution), db::Value(colorRange), db::Value(audio)});
  }
  // Inserts a tag directly, to set up the state a rebuild finds.
  void Tag(const std::string& item, const std::string& tag, const std::string& type) {
    Exec("INSERT INTO item_tag (item_guid, tag, type) VALUES (?, ?, ?)",
         {db::Value(item), db::Value(tag), db::Value(type)});
  }
  // "type:tag" -> rows of the item.
  std::map<std::string, int> Tags(const std::string& item) {
    // Counts rows instead of collecting names, so a tag stored twice shows up as 2.
    std::map<std::string, int> out;
    for (const storage::ItemTag& t : storage::GetTagByItemGuid(item)) ++out[t.Type.Name() + ":" + t.Tag];
    return out;
  }
};

TEST_F(TagRebuildTest, StreamTagsPerStreamOnTheItemDistinctOnItsContainers) {
  Catalogue();
  Media("m1", "ep1", 2);
  Media("m2", "ep1", 2);
  Stream("m1", "video", "1080p", "SDR", "");
  Stream("m2", "video", "1080p", "HDR10", "");
  Stream("m1", "audio", "", "", "5.1");
  Stream("m1", "subtitle", "", "", "");
  Media("m3", "ep2", 2);
  Stream("m3", "video", "4k", "SDR", "");
  Tag("ep1", "720p", "Resolution");  // stale: replaced
  Tag("ep1", "28", "Genre");         // not a stream tag: kept
  Tag("series", "480p", "Resolution");

  auto [streams, tags] = GetStreamListAndTagListByGuid("ep1");
  // Two video, one audio and one subtitle stream make four. Each video gives a resolution and a
  // colour range, the audio one type and the subtitle nothing: 2 + 2 + 1 = 5 tags.
  EXPECT_EQ(streams.size(), 4u);
  EXPECT_EQ(tags.size(), 5u);

  // Both episodes need their own rebuild: a roll-up reads the stored tags of the children, not
  // their streams, so 4k reaches the season only once ep2 carries it as a tag.
  RebuildStreamTag("ep2");
  RebuildStreamTag("ep1");
  // The two 1080p videos leave two rows on the episode, since nothing removes repeats at this
  // level.
  EXPECT_EQ(Tags("ep1"), (std::map<std::string, int>{{"AudioType:5.1", 1},
                                                     {"ColorRange:HDR10", 1},
                                                     {"ColorRange:SDR", 1},
                                                     {"Genre:28", 1},
                                                     {"Resolution:1080p", 2}}));
  // The containers hold 1080p once, although ep1 has it twice. The old 480p of the series is gone,
  // and ep1's genre is not carried up.
  const std::map<std::string, int> rolledUp = {{"AudioType:5.1", 1},
                                               {"ColorRange:HDR10", 1},
                                               {"ColorRange:SDR", 1},
                                               {"Resolution:1080p", 1},
                                               {"Resolution:4k", 1}};
  EXPECT_EQ(Tags("season"), rolledUp);
  EXPECT_EQ(Tags("series"), rolledUp);
}

TEST_F(TagRebuildTest, ContainersWithoutTaggedChildrenKeepTheirTags) {
  Catalogue();
  Tag("season", "1080p", "Resolution");
  Tag("series", "1080p", "Resolution");
  RebuildStreamTag("ep1");  // no media, no streams, no tags on any episode
  // RollUp finds no tags on the episodes and leaves the season alone. The series is then rolled up
  // from the season, whose kept 1080p gives the series the same tag again.
  EXPECT_EQ(Tags("season"), (std::map<std::string, int>{{"Resolution:1080p", 1}}));
  EXPECT_EQ(Tags("series"), (std::map<std::string, int>{{"Resolution:1080p", 1}}));
  RebuildStreamTag("missing");  // nothing to do, nothing thrown
}

TEST_F(TagRebuildTest, MatchTagsFollowTheItemsMedia) {
  Catalogue();
  Media("m1", "ep1", 2);
  Media("m2", "ep1", 2);
  // Status 1 is stale on all three levels and status 3 on the series only. Both must give way to
  // the single 2 that the two files of ep1 share.
  for (const char* item : {"ep1", "season", "series"}) Tag(item, "1", "MatchType");
  Tag("series", "3", "MatchType");

  RebuildMatchTag("ep1");
  for (const char* item : {"ep1", "season", "series"}) {
    EXPECT_EQ(Tags(item), (std::map<std::string, int>{{"MatchType:2", 1}})) << item;
  }
}

TEST_F(TagRebuildTest, MatchTagsStayWhenTheLastMediaIsGone) {
  Catalogue();
  for (const char* item : {"ep2", "season", "series"}) Tag(item, "2", "MatchType");
  // No item_media row exists for ep2, so its status list is empty and the rebuild returns before
  // it writes to any level.
  RebuildMatchTag("ep2");
  for (const char* item : {"ep2", "season", "series"}) {
    EXPECT_EQ(Tags(item), (std::map<std::string, int>{{"MatchType:2", 1}})) << item;
  }
}

}  // namespace
}  // namespace zelk::tag
