// Library administration under concurrent clients: the apps poll the library
// list and the running tasks while libraries are created, scanned and
// removed; every answer stays well-formed and every background job ends.
#include <atomic>
#include <thread>

#include "internal/web/admin_fixture_test.h"

namespace zelk::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MdbAdminConcurrencyTest : public AdminApiTest {};

TEST_F(MdbAdminConcurrencyTest, PollsRunBesideCreationsScansAndRemovals) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 4; ++t) {
    pollers.emplace_back([&, t] {
      while (!stop) {
        json r = t % 2 ? Admin("GET", "/v/api/v1/task/running") : Admin("GET", "/v/api/v1/mdb/list");
        if (r.value("code", -1) != 0) ++bad;
      }
    });
  }
  for (int i = 0; i < 6; ++i) {
    const fs::path dir = root_ / ("lib" + std::to_string(i));
    MakeFile(dir, "a.mkv");
    MakeFile(dir, "b/c.mkv");
    const std::string guid = CreateLibrary("Library " + std::to_string(i), {dir.string()});
    ASSERT_FALSE(guid.empty());
    if (i % 2) {
      EXPECT_EQ(Admin("DELETE", "/v/api/v1/mdb/" + guid)["code"], 0);
    }
  }
  server_->State().LibraryJobs().WaitIdle();
  stop = true;
  for (auto& p : pollers) p.join();
  EXPECT_EQ(bad.load(), 0);
  json list = Admin("GET", "/v/api/v1/mdb/list")["data"];
  EXPECT_EQ(list.size(), 3u) << list.dump();
}

}  // namespace
}  // namespace zelk::web
