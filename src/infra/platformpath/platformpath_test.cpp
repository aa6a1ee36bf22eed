/*
 * Checks the re-rooting rule through Reroot, since Path keeps the root of its first call for the
 * whole process.
 */
#include "infra/platformpath/platformpath.h"

#include <gtest/gtest.h>

namespace zelk::platformpath {
namespace {

TEST(PlatformPathTest, RerootTable) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  };
  // "/tmp/r//" is trimmed to "/tmp/r" before "/vol02" is appended, while "/" alone adds nothing.
  const Case cases[] = {
      {"", "/run/zelk_app_cgi/rpcbroker", "/run/zelk_app_cgi/rpcbroker"},
      {"/tmp/r", "/run/zelk_app_cgi/rpcbroker", "/tmp/r/run/zelk_app_cgi/rpcbroker"},
      {"/tmp/r/", "/var/run/zelk_media.sock", "/tmp/r/var/run/zelk_media.sock"},
      {"/tmp/r//", "/vol02", "/tmp/r/vol02"},
      {"/", "/vol02", "/vol02"},
      {"/tmp/r", "relative/x", "relative/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Reroot(c.root, c.path), c.want) << c.root << " + " << c.path;
  }
}

}  // namespace
}  // namespace zelk::platformpath
