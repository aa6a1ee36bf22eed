#include "internal/service/genre/genre.h"

#include <gtest/gtest.h>

#include "internal/pkg/clouditem/standin_fixture.h"

namespace zelk::genre {
namespace {

using GenreMapTest = clouditem::testing::MetadataServiceTest;

TEST_F(GenreMapTest, ByNameLaterWins) {
  zelkcache::Delete("genre-map-zh");
  // The service's list for zh, with a repeated name: the later entry wins.
  standin_->SetFaults(
      {{"metadata:/genres",
        {{"answer",
          {{"code", 0},
           {"data", {{"genres", {{{"zelk_id", 1}, {"name", "剧情"}}, {{"zelk_id", 2}, {"name", "剧情"}}}}}}}},
         {"times", 1}}}});
  auto map = genresCache.GetGenresMap("zh");
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("剧情").zelk_id, 2);
  // Kept: no second request.
  const auto n = NewRequests().size();
  EXPECT_EQ(genresCache.GetGenresMap("zh").size(), 1u);
  EXPECT_EQ(NewRequests().size(), n);
  zelkcache::Delete("genre-map-zh");
}

}  // namespace
}  // namespace zelk::genre
