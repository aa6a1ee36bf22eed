/*
 * Checks the cached name and id against a library in a temporary folder: first with no row, then
 * with one, then with the row changed behind the cache. The order matters, as each step relies on
 * what the earlier ones left cached.
 */
#include "internal/cache/server/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/pkg/zelkcache/zelkcache.h"
#include "internal/storage/server_row.h"
#include "internal/storage/storage.h"
#include "support/tempdir.h"

namespace zelk::server {
namespace {

namespace fs = std::filesystem;

class ServerCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These strings must match the keys in server.cpp.
    zelkcache::Delete("cache_server_name");
    zelkcache::Delete("cache_server_id");
    auto library = storage::OpenLibrary({.file = (root_ / "lib.db").string()});
    ASSERT_TRUE(library.has_value()) << library.error().Text();
    library_ = std::move(*library);
  }
  void TearDown() override { library_.reset(); }
  // The process cache the names are kept in, the test's own.
  zelkcache::BoundProcessCache cache_;
  testsupport::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  const std::filesystem::path root_ = tmp_.Path();
  std::unique_ptr<storage::BoundLibrary> library_;
};

TEST_F(ServerCacheTest, NameAndIdComeFromTheRowAndStayCached) {
  auto name = GetName();
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().IsBiz());
  EXPECT_EQ(name.error().Code(), 404);
  EXPECT_EQ(name.error().Text(), "server name not found");
  auto id = GetId();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "server id not found");

  // The failures above left nothing cached, so the new row is seen at once.
  ASSERT_TRUE(storage::CreateMediaServer({.Guid = "srv-1", .Name = "nas"}));
  EXPECT_EQ(GetName().value_or(""), "nas");
  EXPECT_EQ(GetId().value_or(""), "srv-1");

  // Writes the row only, so the cached "nas" still answers until SetName replaces it.
  ASSERT_TRUE(storage::UpdateMediaServer({.Guid = "srv-1", .Name = "renamed"}));
  EXPECT_EQ(GetName().value_or(""), "nas") << "cached until it expires or is set";
  SetName("renamed");
  EXPECT_EQ(GetName().value_or(""), "renamed");
}

}  // namespace
}  // namespace zelk::server
