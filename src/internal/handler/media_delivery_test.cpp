// The relay of a drive's direct link: the drive's own headers go with the
// client's range, and what comes back is passed on without the drive's
// cookies.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "infra/httpserver/server.h"
#include "internal/handler/media_delivery.h"
#include "internal/pkg/mediasrv/upstream.h"
#include "support/loopback_web.h"

namespace zelk::handler {
namespace {

using namespace std::chrono_literals;

// A drive that answers only requests carrying its own header; the server
// library answers ranges itself.
void DriveAnswer(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("X-Drive-Key") != "k1") {
    res.status = 403;
    return;
  }
  res.set_header("Set-Cookie", "drive=1");
  res.set_content("0123456789", "video/mp4");
}

TEST(UrlRangeTest, DriveRangesAreRelayedWithTheDrivesHeaders) {
  mediasrv::BoundMediaRelay relay;
  testsupport::LoopbackWeb drive(DriveAnswer);
  const std::string url = "http://127.0.0.1:" + std::to_string(drive.Port()) + "/file";
  httpserver::Router router;
  router.Add("GET", "/relay", {[&](httpserver::Context& c) { RespUrlRange(c, url, {{"x-drive-key", {"k1"}}}); }});
  router.Add("GET", "/nokey", {[&](httpserver::Context& c) { RespUrlRange(c, url, {}); }});
  router.Add("GET", "/down", {[](httpserver::Context& c) { RespUrlRange(c, "http://127.0.0.1:1/file", {}); }});
  auto listener = httpserver::HttpListener::BindTcp(router, "127.0.0.1", 0);
  ASSERT_TRUE(listener);
  std::thread serving([&] { (void)(*listener)->Serve(); });
  httplib::Client client("127.0.0.1", (*listener)->Port());

  auto ranged = client.Get("/relay", {{"Range", "bytes=2-5"}, {"Authorization", "token"}, {"Cookie", "c=1"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "2345");
  EXPECT_EQ(ranged->get_header_value("Content-Range"), "bytes 2-5/10");
  EXPECT_FALSE(ranged->has_header("Set-Cookie"));
  const auto seen = drive.Last();
  EXPECT_EQ(seen.find("Range")->second, "bytes=2-5");
  EXPECT_EQ(seen.count("Authorization"), 0u);
  EXPECT_EQ(seen.count("Cookie"), 0u);

  // Without a range the whole file, as the drive sends it.
  auto whole = client.Get("/relay");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");

  auto refused = client.Get("/nokey", {{"Range", "bytes=0-"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto down = client.Get("/down", {{"Range", "bytes=0-"}});
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 502);

  (*listener)->Stop();
  serving.join();
}

}  // namespace
}  // namespace zelk::handler
