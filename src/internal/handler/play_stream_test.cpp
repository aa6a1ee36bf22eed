// The stream list of an item over its media files.
#include <gtest/gtest.h>

#include "internal/handler/play.h"
#include "internal/handler/play_test_fixture.h"

namespace zelk::handler {
namespace {

class StreamListTest : public testing::PlayCatalogueTest {};

// Guards three orders and the numbering of equal subtitle titles in one catalogue: files by
// creation time, audio by the default mark, and subtitles numbered within their own file.
TEST_F(StreamListTest, ListsEveryFilesTracksWithAlikeSubtitlesNumberedPerFile) {
  AddPlayItem("movie", "Movie");
  // The older file is added first, so a list that merely kept insertion order would fail the file
  // check below.
  AddMediaFile("m-old", "movie", "/lib/old.mkv", 1);
  AddMediaFile("m-new", "movie", "/lib/new.mkv", 2);
  // Fields go by position: guid, media, type, index, language, default mark. The default audio
  // track has the higher index, 2 against 1, so ordering by index alone would put a-eng first.
  // AddStreams titles a stream by its guid, which is why the equally titled subtitles are put into
  // storage directly.
  AddStreams({{"v-old", "m-old", "video", 0},
              {"v-new", "m-new", "video", 0},
              {"a-eng", "m-old", "audio", 1, "eng", 0},
              {"a-def", "m-old", "audio", 2, "fre", 1}});
  // Three alike subtitles of one file and one more of the other file.
  Put(storage::MediaStreamMapping(), {storage::MediaStream{.Guid = "s1",
                                                           .Title = "Chinese",
                                                           .MediaGuid = "m-old",
                                                           .CodecType = "subtitle",
                                                           .Index = 3,
                                                           .Language = "chi",
                                                           .CreateTime = 1},
                                      storage::MediaStream{.Guid = "s2",
                                                           .Title = "Chinese",
                                                           .MediaGuid = "m-old",
                                                           .CodecType = "subtitle",
                                                           .Index = 4,
                                                           .Language = "chi",
                                                           .CreateTime = 2},
                                      storage::MediaStream{.Guid = "s3",
                                                           .Title = "Chinese",
                                                           .MediaGuid = "m-old",
                                                           .CodecType = "subtitle",
                                                           .Index = 5,
                                                           .Language = "chi",
                                                           .CreateTime = 3},
                                      storage::MediaStream{.Guid = "s4",
                                                           .Title = "Chinese",
                                                           .MediaGuid = "m-new",
                                                           .CodecType = "subtitle",
                                                           .Index = 3,
                                                           .Language = "chi",
                                                           .CreateTime = 4}});

  auto list = GetStreamList("movie", false);
  std::vector<std::string> files, subtitles, audios;
  for (const auto& f : list["files"]) files.push_back(f["guid"]);
  // Guid and title are joined so that one comparison checks both the order and the title given to
  // each stream.
  for (const auto& s : list["subtitle_streams"])
    subtitles.push_back(s["guid"].get<std::string>() + "=" + s["title"].get<std::string>());
  for (const auto& a : list["audio_streams"]) audios.push_back(a["guid"]);
  EXPECT_EQ(files, (std::vector<std::string>{"m-new", "m-old"})) << "newest file first";
  // The first Chinese subtitle of m-old keeps its title and the next two get 1 and 2. s4 belongs
  // to m-new, so its count starts afresh and the title stays bare. It still comes last although
  // m-new leads the file list, so subtitles don't follow the order of files.
  EXPECT_EQ(subtitles, (std::vector<std::string>{"s1=Chinese", "s2=Chinese 1", "s3=Chinese 2", "s4=Chinese"}));
  EXPECT_EQ(audios, (std::vector<std::string>{"a-def", "a-eng"})) << "the default track first";
  // One video stream from each file; only the number is checked, not the order.
  EXPECT_EQ(list["video_streams"].size(), 2u);
}

}  // namespace
}  // namespace zelk::handler
