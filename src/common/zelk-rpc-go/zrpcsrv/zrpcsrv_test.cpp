/*
 * Walks one registry through its life: seeded, filled, updated, then given replies that must
 * register nothing. The steps share state, so their order matters.
 */
#include "common/zelk-rpc-go/zrpcsrv/zrpcsrv.h"

#include <gtest/gtest.h>

namespace zelk::zrpcsrv {
namespace {

TEST(ServiceRegistryTest, SeededWithBrokerAndFilledFromAnswers) {
  ServiceRegistry r("/root/run/zelk_app_cgi/rpcbroker");
  auto broker = r.GetServiceInfo("com.zelk.rpcbroker");
  ASSERT_TRUE(broker);
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*broker, (ServiceInfo{"com.zelk.rpcbroker", "Broker", "/root/run/zelk_app_cgi/rpcbroker", "", "", 0}));

  // The first item spells its key "ID" and is still found as com.zelk.a below; its missing name,
  // ip and token do not fail the decoding.
  EXPECT_EQ(r.HandleServiceInfo(R"({"result":"succ","data":[{"ID":"com.zelk.a","uds":"/a","type":0},)"
                                R"({"id":"com.zelk.b","name":"B","uds":"/b","ip":"","token":"t","type":1}]})"),
            2);
  EXPECT_EQ(r.GetServiceInfo("com.zelk.a")->UDS, "/a");
  EXPECT_EQ(r.GetServiceType("com.zelk.b"), 1u);
  EXPECT_EQ(r.GetServiceType("com.zelk.unknown"), 0u);

  // A later answer replaces an entry; one that does not decode registers
  // nothing, not even its good entries.
  EXPECT_EQ(r.HandleServiceInfo(R"({"data":[{"id":"com.zelk.a","uds":"/a2"}]})"), 1);
  EXPECT_EQ(r.GetServiceInfo("com.zelk.a")->UDS, "/a2");
  // The number 5 does not read as a string id, and it comes after com.zelk.c has already decoded.
  EXPECT_EQ(r.HandleServiceInfo(R"({"data":[{"id":"com.zelk.c","uds":"/c"},{"id":5}]})"), 0);
  EXPECT_FALSE(r.GetServiceInfo("com.zelk.c"));
  EXPECT_EQ(r.HandleServiceInfo("not json"), 0);
  EXPECT_EQ(r.HandleServiceInfo(R"({"data":null})"), 0);
}

}  // namespace
}  // namespace zelk::zrpcsrv
