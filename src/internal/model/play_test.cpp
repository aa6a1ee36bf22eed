// The play answers as clients parse them: key order, null against absent.
#include <gtest/gtest.h>

#include "internal/model/play.h"

namespace zelk::model {
namespace {

TEST(PlayAnswers, GoldenTexts) {
  // Designated initializers must follow the declaration order, and fields left out keep their
  // defaults. SubtitleGuid and SkipEnding are omitted to show the difference in print: an empty
  // string for the first, null for the second.
  PlayInfo resumed{.Guid = "e2",
                   .ParentGuid = "s1",
                   .Config = PlayConfig{.Guid = "s1", .SkipOpening = 90},
                   .Ts = 754,
                   .Type = "Episode",
                   .VideoGuid = "v",
                   .AudioGuid = "a",
                   .MediaGuid = "m",
                   .Item = {{"guid", "e2"}},
                   .DirectLinkAudioIndex = 2};
  PlayResult refused{.AudioGuid = "a", .MediaGuid = "m", .VideoGuid = "v", .VideoIndex = 0, .AudioIndex = 1};
  refused.SupportedHighestResolution = "720p";
  // Copied from the refused answer, so the two expected texts differ only in the four fields set
  // below.
  PlayResult played = refused;
  played.PlayLink = "/v/media/x/index.m3u8";
  played.HlsTime = 6;
  // An empty list, not an unset one, so the key must print as [] where the refused answer prints
  // null.
  played.NonFatalErrno = std::vector<std::int64_t>{};
  // Zero is the telling value here: a check on the number instead of on presence would drop the
  // key.
  played.QualityIndex = 0;
  const struct {
    const char* name;
    Json got;
    const char* want;
  } cases[] = {
      {"play info, nothing chosen", PlayInfo{}.ToJson(),
       R"({"grand_guid":"","guid":"","parent_guid":"","play_config":null,"ts":0,"type":"","video_guid":"",)"
       R"("audio_guid":"","subtitle_guid":"","media_guid":"","item":{},"direct_link_audio_index":-1})"},
      {"play info, resumed in a season", resumed.ToJson(),
       R"({"grand_guid":"","guid":"e2","parent_guid":"s1","play_config":{"guid":"s1","skip_opening":90,)"
       R"("skip_ending":null},"ts":754,"type":"Episode","video_guid":"v","audio_guid":"a","subtitle_guid":"",)"
       R"("media_guid":"m","item":{"guid":"e2"},"direct_link_audio_index":2})"},
      {"play result, refused", refused.ToJson(),
       R"({"audio_guid":"a","media_guid":"m","subtitle_guid":"","video_guid":"v","video_index":0,"audio_index":1,)"
       R"("subtitle_index":-1,"is_subtitle_external":0,"play_link":"","hls_time":0,"non_fatal_errno":null,)"
       R"("video_encoder":"","not_supported_resolution":"","supported_highest_resolution":"720p",)"
       R"("subtitle_link":""})"},
      {"play result, a link without streams", played.ToJson(),
       R"({"audio_guid":"a","media_guid":"m","subtitle_guid":"","video_guid":"v","video_index":0,"audio_index":1,)"
       R"("subtitle_index":-1,"is_subtitle_external":0,"play_link":"/v/media/x/index.m3u8","hls_time":6,)"
       R"("non_fatal_errno":[],"video_encoder":"","not_supported_resolution":"",)"
       R"("supported_highest_resolution":"720p","subtitle_link":"","quality_index":0})"},
  };
  // Comparing dumped text also catches a changed key order, which comparing parsed documents with
  // sorted keys would miss.
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.name;
}

TEST(PlayRequests, SkipSettingsDecodeOnlyUnsignedSkips) {
  auto ok = DecodePlayConfig(nlohmann::json::parse(R"({"guid":"s1","skip_ending":30})"));
  ASSERT_TRUE(ok.has_value());
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces. SkipOpening was not sent and must stay unset, not become 0.
  EXPECT_EQ(*ok, (PlayConfig{.Guid = "s1", .SkipEnding = 30}));
  // One input for each kind of refusal: a negative number, a number sent as text, and a body that
  // is not an object.
  for (const char* bad : {R"({"guid":"s1","skip_opening":-5})", R"({"skip_opening":"10"})", R"([1])"}) {
    EXPECT_FALSE(DecodePlayConfig(nlohmann::json::parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zelk::model
