/*
 * Checks how bound endpoint settings become a socket path and a command URL. The tests bind
 * settings and read them back through CurrentEndpoint and CommandUrl; no command is sent, so no
 * service has to run.
 */
#include "internal/pkg/mediasrv/transport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "infra/platformpath/platformpath.h"

namespace zelk::mediasrv {
namespace {

TEST(EndpointTest, TheBoundSettingsChooseSocketAndUrl) {
  struct Case {
    const char* name;
    std::optional<EndpointSettings> bound;
    std::string socketPath;
    std::string streamUrl;
  };
  // Expected paths go through platformpath::Path like those of the transport, so the cases hold
  // wherever it places them.
  const std::string fallback = platformpath::Path(kDefaultSocket);
  const Case cases[] = {
      {"nothing bound", std::nullopt, fallback, ""},
      {"no socket configured", EndpointSettings{}, fallback, ""},
      {"socket only", EndpointSettings{.streamSocket = "/run/m.sock"}, platformpath::Path("/run/m.sock"), ""},
      {"socket and url", EndpointSettings{.streamSocket = "/run/m.sock", .streamUrl = "http://127.0.0.1:9/g"},
       platformpath::Path("/run/m.sock"), "http://127.0.0.1:9/g"},
      {"url without socket", EndpointSettings{.streamUrl = "http://127.0.0.1:9"}, fallback, "http://127.0.0.1:9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that a binding ends before the next case; the first case leaves
    // it empty to see the defaults.
    std::optional<BoundEndpoint> bound;
    if (c.bound) bound.emplace(*c.bound);
    const Endpoint ep = CurrentEndpoint();
    EXPECT_EQ(ep.socketPath, c.socketPath);
    EXPECT_EQ(ep.streamUrl, c.streamUrl);
  }
}

TEST(EndpointTest, AnInnerBindingLastsItsScopeOnly) {
  BoundEndpoint outer(EndpointSettings{.streamSocket = "/run/outer.sock"});
  {
    BoundEndpoint inner(EndpointSettings{.streamSocket = "/run/inner.sock", .streamUrl = "http://127.0.0.1:9"});
    EXPECT_EQ(CurrentEndpoint().socketPath, platformpath::Path("/run/inner.sock"));
    EXPECT_EQ(CommandUrl(CurrentEndpoint()), "http://127.0.0.1:9/api/v1/media");
  }
  EXPECT_EQ(CurrentEndpoint().socketPath, platformpath::Path("/run/outer.sock"));
  // The outer settings have no URL, so the inner one must be gone as well, not just its socket.
  EXPECT_EQ(CommandUrl(CurrentEndpoint()), "http://unix/api/v1/media");
}

}  // namespace
}  // namespace zelk::mediasrv
