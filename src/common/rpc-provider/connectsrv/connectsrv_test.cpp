/*
 * Checks the connect status call against its own Standin service, first a good answer and then a
 * refusal with a business code.
 */
#include "common/rpc-provider/connectsrv/connectsrv.h"

#include <gtest/gtest.h>

#include "support/standin.h"

namespace zelk::connectsrv {
namespace {

using nlohmann::json;

TEST(ConnectStatusTest, SendsNullAndDecodesTheAnswer) {
  testing::Standin standin(
      json{{"connect", {{"status", {{"status", "online"}, {"hyId", "HY1"}, {"domain", "d.example"}}}}}});
  hrpctool::UnixClient client(standin.Root() + kSocketPath, {});

  auto got = GetStatus(client);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Status, "online");
  EXPECT_EQ((*got)->HyId, "HY1");
  EXPECT_EQ((*got)->Domain, "d.example");
  auto calls = standin.JournalWhere("path", "/api/v1/hy/status");
  // The Standin is made in this test, so its journal holds just the one call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"], "null");

  // Code 12 arrives with status 200, so the envelope decides, and its msg becomes the error text.
  standin.SetFaults({{"connect:/api/v1/hy/status", {{"code", 12}, {"msg", "offline"}, {"times", 1}}}});
  auto refused = GetStatus(client);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsBiz());
  EXPECT_EQ(refused.error().Code(), 12);
  EXPECT_EQ(refused.error().Text(), "offline");
}

}  // namespace
}  // namespace zelk::connectsrv
