/*
 * Tests how a drive's answer is folded into a stream response. Answer builds the input from a
 * storage type and raw play-link JSON, Convert runs the function on a fresh response, and small
 * builders give the expected entries. A parameterized suite covers qualities and audio for each
 * provider type; separate tests cover storage information, errors and subtitles. Lists are mostly
 * compared whole, so an extra entry or a changed order fails as well.
 */
#include "internal/pkg/cloudstorage/playlink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::cloudstorage {
namespace {

using vo::AudioStream;
using vo::Quality;
using vo::StreamResp;

// Becomes the file stream's Guid, from which the Ali subtitle Guids are built, as in "m1_1".
constexpr const char* kMedia = "m1";

// A direct-link answer of a drive of `type` with the file link
// "http://f/file" and the play links given as raw JSON ("" for none).
DirectLinkResp Answer(std::int64_t type, const std::string& playLink) {
  DirectLinkResp d;
  StorageInfoItem info;
  info.DavUsername = "dav";
  info.Valid = true;
  info.CloudStorageType = type;
  info.Fssize = 5;
  d.StorageInfo = info;
  FileLink file;
  file.Url = "http://f/file";
  file.Header = {{"Cookie", {"c=1"}}};
  d.FileLinkInfo = file;
  // Malformed JSON throws here and fails the test, so the undecodable case below has to be valid
  // JSON of the wrong type. With "" the member stays unset.
  if (!playLink.empty()) d.PlayLink = nlohmann::json::parse(playLink);
  return d;
}

// Starts from an empty response, so what the lists hold afterwards was put there by the function
// under test.
StreamResp Convert(const DirectLinkResp& d) {
  StreamResp resp;
  resp.FileStream.Guid = kMedia;
  UnifiedStreamWithCloudStorage(resp, d);
  return resp;
}

// The quality expected first whenever a file link is present. The lifetime is written as a number
// and not through kFileLinkExpiry, so a changed constant shows up as a failure.
Quality FileQuality() {
  return {.Resolution = "原画", .Url = "http://f/file", .ExpiredAt = 7200};
}
// Takes the lifetime as an argument because it differs by provider: 900 for Ali, 10800 for the
// other two.
Quality Transcode(std::string res, std::string url, std::int64_t expiry, bool m3u8 = true) {
  return {.Resolution = std::move(res), .Url = std::move(url), .IsM3u8 = m3u8, .ExpiredAt = expiry};
}
AudioStream DefaultAudio() {
  return {.Title = "默认音频", .IsDefault = 1, .IsFake = true};
}

// With neither storage information nor play links the function returns early, so not even the
// default audio track appears.
TEST(UnifiedStreamWithCloudStorage, FileLinkOnly) {
  DirectLinkResp d;
  d.FileLinkInfo.emplace();
  d.FileLinkInfo->Url = "http://f/file";
  d.FileLinkInfo->Header = {{"Referer", {"r"}}};
  StreamResp resp = Convert(d);
  EXPECT_EQ(resp.DirectLinkQualities, std::vector<Quality>{FileQuality()});
  EXPECT_EQ(resp.Header, (HeaderTable{{"Referer", {"r"}}}));
  EXPECT_TRUE(resp.DirectLinkAudioStreams.empty());
  EXPECT_FALSE(resp.CloudStorageInfo.has_value());
  EXPECT_FALSE(resp.DirectLinkErrorInfo.has_value());
}

// Type 9 matches no provider, which shows that the storage information is copied whatever the
// type.
TEST(UnifiedStreamWithCloudStorage, CopiesStorageInfo) {
  StreamResp resp = Convert(Answer(9, ""));
  ASSERT_TRUE(resp.CloudStorageInfo.has_value());
  EXPECT_EQ(resp.CloudStorageInfo->DavUsername, "dav");
  EXPECT_TRUE(resp.CloudStorageInfo->Valid);
  EXPECT_EQ(resp.CloudStorageInfo->CloudStorageType, 9);
  EXPECT_EQ(resp.CloudStorageInfo->Fssize, 5);
}

// One row of the table: a storage type, the raw play links and what they should add.
struct QualityCase {
  const char* name;
  std::int64_t type;
  const char* playLink;
  std::vector<Quality> qualities;  // after the file-link quality
  std::vector<AudioStream> audio;
};

class PlayLinkQualities : public ::testing::TestWithParam<QualityCase> {};

TEST_P(PlayLinkQualities, WritesQualitiesAndAudio) {
  const QualityCase& c = GetParam();
  DirectLinkResp d = Answer(c.type, c.playLink);
  // Copied before the conversion, since the Quark and 115 paths move strings out of their records.
  // Comparing afterwards shows that they worked on a decoded copy. The dereference requires each
  // row to give a non-empty playLink.
  const nlohmann::json before = *d.PlayLink;
  StreamResp resp = Convert(d);
  // Each row lists only the transcodes, so the file link is put in front here.
  std::vector<Quality> want{FileQuality()};
  want.insert(want.end(), c.qualities.begin(), c.qualities.end());
  EXPECT_EQ(resp.DirectLinkQualities, want);
  EXPECT_EQ(resp.DirectLinkAudioStreams, c.audio);
  EXPECT_EQ(*d.PlayLink, before) << "the shared answer must stay as it was";
}

// In the first row SD is dropped for its status and FHD for its empty url, and the rest is
// reversed to HD, LD. In the Quark row "super" is dropped as not accessible, leaving widths 7680,
// 1920, 720; "M3U8" counts as m3u8, mp4 does not, and the unknown name "8k" passes unchanged. The
// last row expects no audio, because a failed decode returns before a provider is chosen. The row
// names become test names, so they must be unique and contain no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlayLinkQualities,
    ::testing::Values(
        QualityCase{"AliFinishedTasksLastFirst",
                    2,
                    R"({"ali_playLink":{"video_preview_play_info":{"live_transcoding_task_list":[
                        {"template_id":"LD","status":"finished","url":"u1"},
                        {"template_id":"SD","status":"running","url":"u2"},
                        {"template_id":"HD","status":"finished","url":"u3"},
                        {"template_id":"FHD","status":"finished","url":""}]}}})",
                    {Transcode("HD", "u3", 900), Transcode("LD", "u1", 900)},
                    {DefaultAudio()}},
        QualityCase{"AliMemberNameCase",
                    2,
                    R"({"ALI_PLAYLINK":{"Video_Preview_Play_Info":{"live_transcoding_task_list":[
                        {"template_id":"LD","status":"finished","url":"u1"}]}}})",
                    {Transcode("LD", "u1", 900)},
                    {DefaultAudio()}},
        QualityCase{"Open115WidestFirstAndOriginalRenamed",
                    3,
                    R"({"open115_playlink":{"video_url":[
                        {"url":"a","width":1280,"title":"高清"},
                        {"url":"b","width":1920,"title":"原画"},
                        {"url":"c","width":720,"title":"标清"}]}})",
                    {Transcode("原画兼容", "b", 10800), Transcode("高清", "a", 10800), Transcode("标清", "c", 10800)},
                    {DefaultAudio()}},
        QualityCase{"Open115Tracks",
                    3,
                    R"({"open115_playlink":{"multitrack_list":[
                        {"title":"国语","is_selected":"0"},{"title":"English","is_selected":"1"}]}})",
                    {},
                    {AudioStream{.Title = "国语", .IsDefault = 0, .Index = 0},
                     AudioStream{.Title = "English", .IsDefault = 1, .Index = 1}}},
        QualityCase{"QuarkAccessibleWidestFirstNamesMapped",
                    4,
                    R"({"quark_playlink":{"video_info":[
                        {"resolution":"normal","accessable":1,"format":"mp4","width":720,"url":"n"},
                        {"resolution":"super","accessable":0,"format":"m3u8","width":2560,"url":"s"},
                        {"resolution":"high","accessable":1,"format":"M3U8","width":1920,"url":"h"},
                        {"resolution":"8k","accessable":1,"format":"m3u8","width":7680,"url":"e"}]}})",
                    {Transcode("8k", "e", 10800), Transcode("高清", "h", 10800), Transcode("标清", "n", 10800, false)},
                    {DefaultAudio()}},
        // The provider's own member is the only one read.
        QualityCase{"ProviderMemberNull",
                    4,
                    R"({"quark_playlink":null,"ali_playLink":{"video_preview_play_info":{
                        "live_transcoding_task_list":[{"template_id":"LD","status":"finished","url":"u1"}]}}})",
                    {},
                    {}},
        QualityCase{"OtherTypeGetsFileLinkOnly",
                    1,
                    R"({"quark_playlink":{"video_info":[
                        {"resolution":"high","accessable":1,"format":"m3u8","width":1920,"url":"h"}]}})",
                    {},
                    {}},
        // Wrongly typed play links are skipped rather than half applied.
        QualityCase{"UndecodablePlayLinks", 4, R"({"quark_playlink":{"video_info":"oops"}})", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The two cases spell the member names in different letter case, and neither leads to a provider:
// type 1 has none, and the Quark member is null.
TEST(UnifiedStreamWithCloudStorage, ErrorInfo) {
  struct Case {
    std::int64_t type;
    const char* playLink;
  };
  for (const Case& c : {Case{1, R"({"error_info":{"Code":31,"Message":"quota"}})"},
                        Case{4, R"({"error_info":{"code":31,"message":"quota"},"quark_playlink":null})"}}) {
    StreamResp resp = Convert(Answer(c.type, c.playLink));
    ASSERT_TRUE(resp.DirectLinkErrorInfo.has_value()) << c.playLink;
    EXPECT_EQ(resp.DirectLinkErrorInfo->Code, 31);
    EXPECT_EQ(resp.DirectLinkErrorInfo->Msg, "quota");
    // Only the code and message are filled in, so Data keeps its null default.
    EXPECT_TRUE(resp.DirectLinkErrorInfo->Data.is_null());
    EXPECT_EQ(resp.DirectLinkQualities, std::vector<Quality>{FileQuality()});
  }
  // No storage information: the error is still reported, nothing else added.
  DirectLinkResp d = Answer(2, R"({"error_info":{"Code":7,"Message":"m"},"ali_playLink":{}})");
  // With type 2 still set, the empty "ali_playLink" object would have added the default audio
  // track; its absence below shows that the provider step was not reached.
  d.StorageInfo.reset();
  StreamResp resp = Convert(d);
  ASSERT_TRUE(resp.DirectLinkErrorInfo.has_value());
  EXPECT_TRUE(resp.DirectLinkAudioStreams.empty());
}

// Entry 0 is dropped because it is running and entry 2 because it has no url, which leaves only
// "eng".
TEST(UnifiedStreamWithCloudStorage, AliSubtitlesKeepListPosition) {
  StreamResp resp;
  resp.FileStream.Guid = kMedia;
  resp.SubtitleStreams.resize(1);  // an embedded subtitle already there
  UnifiedStreamWithCloudStorage(resp, Answer(2, R"({"ali_playLink":{"video_preview_play_info":{
      "live_transcoding_subtitle_task_list":[
        {"language":"chi","status":"running","url":"s0"},
        {"language":"eng","status":"finished","url":"s1"},
        {"language":"jpn","status":"finished"}]}}})"));
  // One subtitle from before plus one added. ASSERT stops the test here on a wrong count, before
  // the element access below could run past the end.
  ASSERT_EQ(resp.SubtitleStreams.size(), 2u);
  const vo::SubtitleStream& s = resp.SubtitleStreams[1];
  EXPECT_EQ(s.MediaGuid, "m1");
  EXPECT_EQ(s.Guid, "m1_1");
  // The place in the drive's list. In this setup it equals the position in SubtitleStreams only
  // because one entry was already there.
  EXPECT_EQ(s.Index, 1);
  EXPECT_EQ(s.Title, "eng");
  EXPECT_EQ(s.Language, "eng");
  EXPECT_EQ(s.IsExternal, 1);
  EXPECT_EQ(s.Format, "vtt");
  EXPECT_EQ(s.Url, "s1");
  EXPECT_EQ(s.CodecName, "");
}

// The second entry has an empty url and is still expected, unlike with Ali. The extra "sync_time"
// member must not make the decode fail.
TEST(UnifiedStreamWithCloudStorage, Open115SubtitlesWhateverTheirState) {
  StreamResp resp = Convert(Answer(3, R"({"open115_playlink":{},"open115_subtitle":{"list":[
      {"title":"简体","url":"x","type":"srt","file_id":"f1","sync_time":0},
      {"title":"English","url":"","type":"ass","file_id":"f2"}]}})"));
  ASSERT_EQ(resp.SubtitleStreams.size(), 2u);
  const auto& a = resp.SubtitleStreams[0];
  const auto& b = resp.SubtitleStreams[1];
  EXPECT_EQ(a.MediaGuid, "m1");
  EXPECT_EQ(a.Guid, "f1");
  EXPECT_EQ(a.Title, "简体");
  EXPECT_EQ(a.Language, "简体");
  EXPECT_EQ(a.Format, "srt");
  EXPECT_EQ(a.Url, "x");
  EXPECT_EQ(a.Index, 0);
  EXPECT_EQ(a.IsExternal, 1);
  EXPECT_EQ(b.Guid, "f2");
  EXPECT_EQ(b.Index, 1);
  EXPECT_EQ(resp.DirectLinkAudioStreams, std::vector<AudioStream>{DefaultAudio()});
}

}  // namespace
}  // namespace zelk::cloudstorage
