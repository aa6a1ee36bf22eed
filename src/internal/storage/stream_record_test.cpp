/*
 * Checks the converters from stored rows to API records, and the JSON those records turn into.
 * Rows are built in memory, so no database is needed. The JSON checks matter as much as the field
 * checks, because key names, key order and left-out keys are what a client sees.
 */
#include "internal/storage/stream_record.h"

#include <gtest/gtest.h>

namespace zelk::storage {
namespace {

using vo::FileStream;
using vo::SubtitleStream;
using vo::VideoStream;

// The paths cover the edges of the file name rule: a plain file, a directory with a trailing
// slash, slashes alone, which give "/", and an empty path, which gives ".".
TEST(StreamRecordTest, FileStreamFromMediaRow) {
  const struct {
    std::string path, name;
  } cases[] = {{"/vol1/Movies/A/a.mkv", "a.mkv"}, {"/vol1/Movies/A/BDMV/", "BDMV"}, {"///", "/"}, {"", "."}};
  for (const auto& c : cases) {
    const ItemMedia m{.Guid = "g",
                      .Path = c.path,
                      .Size = 7,
                      .CanPlay = 1,
                      .Type = 2,
                      .ModTime = 99,
                      .CreateTime = 1,
                      .UpdateTime = 2,
                      .FileBirthTime = 3,
                      .ProgressThumbHashDir = "h"};
    const FileStream f = ItemMediaToFileStream(m);
    EXPECT_EQ(f.FileName, c.name) << c.path;
    EXPECT_EQ(f.Timestamp, 99);
    EXPECT_EQ(f.PlayError, "");
    // The ordered JSON type keeps keys in the order they were added, so comparing the dumped text
    // pins the key order as well as the values.
    const nlohmann::ordered_json j = f;
    EXPECT_EQ(j.dump(), R"({"guid":"g","path":")" + c.path + R"(","file_name":")" + c.name +
                            R"(","size":7,"timestamp":99,"type":2,"can_play":1,"play_error":"","create_time":1,)"
                            R"("update_time":2,"file_birth_time":3,"progress_thumb_hash_dir":"h"})");
  }
}

TEST(StreamRecordTest, VideoStreamCarriesContainerAsWrapper) {
  const MediaStream s{.Guid = "v",
                      .MediaGuid = "m",
                      .CodecType = "video",
                      .Width = 1920,
                      .Rotation = 90,
                      .Ext1 = -1,
                      .ContainerFormat = "matroska",
                      .IsBluray = true};
  const VideoStream v = MediaStreamToVideoStream(s);
  EXPECT_EQ(v.Wrapper, "matroska");
  const nlohmann::ordered_json j = v;
  EXPECT_EQ(j["wrapper"], "matroska");
  EXPECT_EQ(j["is_bluray"], true);
  EXPECT_EQ(j["ext1"], -1);
  EXPECT_EQ(j.begin().key(), "media_guid");
  // The first key, the last key and the count of 35 together catch a field that is dropped, added
  // or moved at either end.
  EXPECT_EQ((--j.end()).key(), "is_bluray");
  EXPECT_EQ(j.size(), 35u);
}

TEST(StreamRecordTest, SubtitleStreamOverwritesTargetAndMarksBitmaps) {
  const struct {
    std::string codec;
    std::int64_t bitmap;
  } cases[] = {{"hdmv_pgs_subtitle", 1}, {"ass", 0}, {"subrip", 0}, {"HDMV_PGS_SUBTITLE", 0}};
  // The upper-case codec name expects 0, which pins the case-sensitive match.
  for (const auto& c : cases) {
    // The target starts with old values, so the checks below fail if the converter merely fills in
    // fields and leaves the rest alone.
    SubtitleStream out{.Title = "old", .FileSize = 123, .Url = "http://x"};
    MediaStreamToSubtitleStream(
        MediaStream{.Guid = "s", .CodecName = c.codec, .PixFmt = "srt", .Source = "src", .Ext1 = 1}, out);
    EXPECT_EQ(out.IsBitmap, c.bitmap) << c.codec;
    EXPECT_EQ(out.FileSize, 0);
    EXPECT_EQ(out.Url, "");
    EXPECT_EQ(out.Title, "");
    EXPECT_EQ(out.Format, "srt");
    EXPECT_EQ(out.ExtraFile, 1);
    const nlohmann::ordered_json j = out;
    // This key is written with a capital S, unlike the lower-case keys around it; the next check
    // makes sure that it does not also appear in lower case.
    EXPECT_EQ(j["Source"], "src");
    EXPECT_FALSE(j.contains("source"));
    // An empty URL leaves the key out altogether, and the record after the loop shows that a set
    // URL brings it back.
    EXPECT_FALSE(j.contains("url"));
  }
  SubtitleStream withUrl{.Url = "http://x"};
  EXPECT_EQ(nlohmann::ordered_json(withUrl)["url"], "http://x");
}

}  // namespace
}  // namespace zelk::storage
