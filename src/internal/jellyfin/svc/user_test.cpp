/*
 * Calls buildViewItem directly with fixed times, so the result does not depend on when the test
 * runs. It checks the tags around the five-minute edges first, then the keys left for a library
 * without a title or server id.
 */
#include "internal/jellyfin/svc/user.h"

#include <gtest/gtest.h>

namespace zelk::svc {
namespace {

using namespace std::chrono;

TEST(JellyfinViewItemTest, TagsChangeAtFiveMinuteBoundaries) {
  const auto at = [](int h, int m, int s, int ms) {
    return sys_days{year{2026} / December / 14} + hours{h} + minutes{m} + seconds{s} + milliseconds{ms};
  };
  // The first two rows are one millisecond apart and must differ; the second and third span a
  // whole window and must match.
  struct Case {
    system_clock::time_point now;
    const char* etag;
  } cases[] = {
      {at(10, 4, 59, 999), "2026-12-14T10:00:00.0000000Z"},
      {at(10, 5, 0, 0), "2026-12-14T10:05:00.0000000Z"},
      {at(10, 9, 59, 999), "2026-12-14T10:05:00.0000000Z"},
      {at(23, 59, 59, 0), "2026-12-14T23:55:00.0000000Z"},
  };
  for (const auto& c : cases) {
    const Json item = buildViewItem({.Guid = "lib", .Title = "Films"}, "srv", c.now);
    EXPECT_EQ(item["Etag"], c.etag);
    EXPECT_EQ(item["ImageTags"]["Primary"], std::string("lib-") + c.etag);
  }
  // Empty texts are left out; the records that clients expect stay.
  const Json bare = buildViewItem({.Guid = "lib"}, "", at(10, 0, 0, 0));
  // The comparison covers order as well as presence. "Name", "ServerId" and "SortName" are the
  // keys missing here.
  std::vector<std::string> keys;
  for (const auto& [key, value] : bare.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"Id", "Etag", "DateCreated", "EnableMediaSourceDisplay", "PlayAccess", "IsFolder",
                                      "Type", "UserData", "DisplayPreferencesId", "PrimaryImageAspectRatio",
                                      "ImageTags", "ImageBlurHashes", "LocationType"}));
}

}  // namespace
}  // namespace zelk::svc
