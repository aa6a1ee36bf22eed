/*
 * Checks the JSON form of the stream answer: which members appear, in what order and under what
 * names. The tests convert values through the to_json overloads by initialising an ordered Json
 * from them, then compare key lists, single members or the dumped text. They cover an empty
 * answer, a fully filled one and the optional members of Quality and StorageInfoItem.
 */
#include "internal/model/vo/stream.h"

#include <gtest/gtest.h>

namespace zelk::vo {
namespace {

using Json = nlohmann::ordered_json;

// Gives the keys in iteration order, which for ordered_json is insertion order; a plain
// nlohmann::json would sort them and hide a changed order.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(StreamRespJsonTest, EmptyAnswerKeepsOnlyFileStreamAndNullDriveInfo) {
  const Json j = StreamResp{};
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"file_stream", "cloud_storage_info"}));
  EXPECT_TRUE(j["cloud_storage_info"].is_null());
  EXPECT_EQ(j["file_stream"].size(), 12u);
}

TEST(StreamRespJsonTest, FullAnswerInDeclarationOrder) {
  StreamResp r;
  r.VideoStream = VideoStream{.Wrapper = "matroska"};
  r.AudioStreams = {AudioStream{.Title = "a", .IsFake = true}};
  r.SubtitleStreams = {SubtitleStream{.Source = "s"}};
  r.Qualities = {Quality{.Resolution = "1080p"}};
  r.CloudStorageInfo = StorageInfoItem{.DavUsername = "dav"};
  r.Header = {{"Cookie", {"c=1"}}};
  r.DirectLinkQualities = {Quality{.Resolution = "原画", .Url = "http://f", .ExpiredAt = 7200}};
  // One default element is enough, since the key depends on the vector being non-empty and not on
  // what its elements hold.
  r.DirectLinkAudioStreams = {AudioStream{}};
  r.DirectLinkErrorInfo = model::Result{.Msg = "m", .Code = 3, .Data = nullptr};
  const Json j = r;
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"file_stream", "video_stream", "audio_streams", "subtitle_streams",
                                               "qualities", "cloud_storage_info", "header", "direct_link_qualities",
                                               "direct_link_audio_streams", "direct_link_error_info"}));
  EXPECT_EQ(j["video_stream"]["wrapper"], "matroska");
  EXPECT_EQ(j["audio_streams"][0]["is_fake"], true);
  EXPECT_EQ(j["audio_streams"][0].size(), 19u);
  EXPECT_EQ(j["subtitle_streams"][0]["Source"], "s");
  EXPECT_EQ(j["header"]["Cookie"][0], "c=1");
  EXPECT_EQ(j["direct_link_error_info"].dump(), R"({"msg":"m","code":3,"data":null})");
}

TEST(StreamRespJsonTest, EmptyOptionalMembersAreLeftOut) {
  const struct {
    Json got;
    std::string want;
  } cases[] = {
      {Quality{}, R"({"bitrate":0,"resolution":"","progressive":false,"is_m3u8":false})"},
      {Quality{.Bitrate = 5, .Resolution = "4K", .Progressive = true, .Url = "u", .IsM3u8 = true, .ExpiredAt = 900},
       R"({"bitrate":5,"resolution":"4K","progressive":true,"url":"u","is_m3u8":true,"expired_at":900})"},
      {StorageInfoItem{.DavUsername = "d", .CloudStorageType = 2},
       R"({"dav_username":"d","valid":false,"disabled":false,"cloud_storage_type":2,"cloud_nick_name":"",)"
       R"("is_vip":false})"},
      {StorageInfoItem{.Fssize = 1, .Frsize = 2, .Fusize = 3, .IsVip = true, .BaiduUK = "uk", .QuarkWapPayLink = "q"},
       R"({"dav_username":"","valid":false,"disabled":false,"cloud_storage_type":0,"cloud_nick_name":"",)"
       R"("fssize":1,"frsize":2,"fusize":3,"is_vip":true,"baidu_uk":"uk","quark_wap_pay_link":"q"})"},
  };
  // Comparing dumps catches a wrong key, value, order or stray member at once. In the third case
  // the zero sizes vanish while is_vip stays as false.
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want);
}

}  // namespace
}  // namespace zelk::vo
