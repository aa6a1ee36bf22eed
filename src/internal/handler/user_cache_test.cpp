#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "infra/clock/clock.h"
#include "internal/handler/settings.h"
#include "internal/handler/users.h"
#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/storage/catalogue_fixture.h"

namespace zelk::handler {
namespace {

using namespace std::chrono_literals;

class UserInfoCacheTest : public storage::testing::CatalogueTest {
 protected:
  // Whether the user-info answer still shows the old name after the row was
  // renamed behind the cache's back and `later` passed.
  bool KeptAfter(std::int64_t cacheMinutes, std::chrono::seconds later) {
    clock::FakeClock clock;
    zelkcache::BoundProcessCache cache({.cacheMinutes = cacheMinutes, .clock = &clock});
    HandlerSettings settings;
    settings.cacheMinutes = cacheMinutes;
    SettingsBinding bound = BindSettings(settings);
    const std::string guid = "u-" + std::to_string(next_++);
    AddUser(guid, 0, 1);
    EXPECT_EQ(GetUserInfo(guid).Data["username"], guid);
    Exec("UPDATE user SET username = ? WHERE guid = ?", {db::Value("renamed-" + guid), db::Value(guid)});
    clock.Advance(later);
    return GetUserInfo(guid).Data["username"] == guid;
  }

  int next_ = 0;
};

// The answer lives `cache_minutes` minutes; 0 takes the cache's default of
// five minutes, and a negative setting keeps it until a change of the user
// drops it (never five minutes).
TEST_F(UserInfoCacheTest, AnswerLivesForTheSetMinutes) {
  struct Case {
    std::int64_t cacheMinutes;
    std::chrono::seconds later;
    bool kept;
  } cases[] = {
      {0, 299s, true},  {0, 301s, false}, {2, 119s, true},  {2, 121s, false},
      {-1, 301s, true}, {-1, 48h, true},  {-30, 48h, true}, {10, 301s, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeptAfter(c.cacheMinutes, c.later), c.kept)
        << "cache_minutes " << c.cacheMinutes << ", " << c.later.count() << " s later";
  }
}

}  // namespace
}  // namespace zelk::handler
