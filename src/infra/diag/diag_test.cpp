/*
 * Checks the diagnostic listener over real loopback connections: one test follows a listener from
 * binding to destruction, the other asks for a port that is already taken.
 */
#include "infra/diag/diag.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>

#include "support/eventually.h"
#include "support/process.h"

namespace zelk::diag {
namespace {

// The page is served while its owner keeps the listener; its end stops the
// serving and joins the thread, so nothing of it is left running.
TEST(DiagListener, ServesWhileOwnedAndItsThreadEndsWithIt) {
  // Counted first so that the later checks compare against a baseline, not zero.
  const int before = testsupport::ThreadsNamed("diag");
  int port = 0;
  {
    // The constructor runs the callbacks for binding before it returns, so both variables can be
    // read straight after it.
    bool listening = false;
    std::string error;
    Listener listener(
        0, [&] { listening = true; }, [&](const std::string& e) { error = e; });
    ASSERT_TRUE(listening) << error;
    port = listener.Port();
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    auto got = client.Get("/debug");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_NE(got->body.find("workerPool.threads:"), std::string::npos);
    EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::ThreadsNamed("diag") == before + 1; }));
  }
  // No polling here: the destructor has already joined the thread.
  EXPECT_EQ(testsupport::ThreadsNamed("diag"), before);
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(2));
  EXPECT_FALSE(client.Get("/debug"));
}

TEST(DiagListener, ABusyPortIsReportedAndNothingServes) {
  // Port 0 picks a free port, which this listener keeps occupied for the second one. Null
  // callbacks are allowed, as each is tested before its call.
  Listener first(0, nullptr, nullptr);
  ASSERT_GT(first.Port(), 0);
  bool listening = false;
  std::string error;
  Listener second(
      first.Port(), [&] { listening = true; }, [&](const std::string& e) { error = e; });
  EXPECT_FALSE(listening);
  EXPECT_EQ(second.Port(), 0);
  EXPECT_NE(error.find("listen 127.0.0.1:" + std::to_string(first.Port())), std::string::npos) << error;
}

}  // namespace
}  // namespace zelk::diag
