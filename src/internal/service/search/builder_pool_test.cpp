// The document builders are sized from the process's processor limit.
#include <gtest/gtest.h>

#include "infra/workerpool/pool.h"
#include "internal/service/search/index_service.h"

namespace zelk::search {
namespace {

// Integer halving turns a limit of 3 into 1, and a limit of 1 into 0, which is raised to 1.
TEST(IndexBuilderPoolTest, HalfTheProcessorLimitUnlessGiven) {
  struct Case {
    std::size_t limit;
    std::size_t given;
    std::size_t want;
  } cases[] = {{8, 0, 4}, {6, 0, 3}, {1, 0, 1}, {3, 0, 1}, {8, 2, 2}};
  for (const auto& c : cases) {
    // Set before the service exists, because its constructor sizes the pool.
    workerpool::SetProcessorLimit(c.limit);
    IndexService service(ServiceOptions{.builderThreads = c.given});
    EXPECT_EQ(service.BuilderThreads(), c.want) << "limit " << c.limit << ", given " << c.given;
  }
  // The limit outlives each service, so the last case's 8 is cleared.
  workerpool::SetProcessorLimit(0);
  EXPECT_GE(workerpool::ProcessorLimit(), 1u);
}

}  // namespace
}  // namespace zelk::search
