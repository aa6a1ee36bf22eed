/*
 * Pins the labels that stream widths, scan flags, codec names and colour ranges map to, including
 * the "Others" fallback.
 */
#include "internal/service/stream/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace zelk::stream {
namespace {

TEST(StreamRows, ResolutionClassByWidthAndScan) {
  // Neighbouring widths fix the class edges: 4096 is still "4k" and 4097 is "8k"; 854/855 and
  // 640/641 work alike.
  const std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> cases = {
      {4097, 1, "8k"},  {4096, 1, "4k"},  {2049, 0, "4k"},  {1920, 0, "1080i"}, {1920, 1, "1080p"}, {1280, 1, "720p"},
      {855, 0, "720i"}, {854, 1, "480p"}, {641, 1, "480p"}, {640, 1, "Others"}, {0, 0, "Others"}};
  // A failed case doesn't stop the loop, so the message carries its inputs.
  for (const auto& [width, progressive, want] : cases)
    EXPECT_EQ(ResolutionType(width, progressive), want) << width << " progressive " << progressive;
}

TEST(StreamRows, AudioAndColourClasses) {
  EXPECT_EQ(AudioType("EAC3"), "DolbyAtmos");
  EXPECT_EQ(AudioType("aac"), "Stereo");
  EXPECT_EQ(AudioType("DTSHD"), "DTS-HD");
  EXPECT_EQ(AudioType("opus"), "Others");
  EXPECT_EQ(ColorRangeType("HDR10"), "HDR10");
  // Case matters here: only the spelling differs from the line above.
  EXPECT_EQ(ColorRangeType("hdr10"), "Others");
  EXPECT_EQ(ColorRangeType(""), "Others");
}

}  // namespace
}  // namespace zelk::stream
