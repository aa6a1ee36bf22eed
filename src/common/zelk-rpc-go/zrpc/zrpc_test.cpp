/*
 * Checks the request text, the reply decoding, the bracket scan of AppData and the checks a Client
 * makes before it sends. No broker or service runs: replies are literal text, and the clients
 * point at socket paths meant not to exist, so an attempt to connect fails at once.
 */
#include "common/zelk-rpc-go/zrpc/zrpc.h"

#include <gtest/gtest.h>

#include <regex>

namespace zelk::zrpc {
namespace {

using nlohmann::ordered_json;

TEST(ZrpcRequestTest, MarshalTable) {
  Request req("com.zelk.rpcbroker", "apply", false);
  struct Case {
    Params params;
    std::string wantTail;  // after the request id
  };
  const Case cases[] = {
      {std::monostate{}, "\"}}"},
      {ordered_json::object(), "\"}}"},
      {ordered_json{{"pid", 12}, {"services", {"a", "b"}}}, "\",\"pid\":12,\"services\":[\"a\",\"b\"]}}"},
  };
  // The request id is random, so only its form is matched: 16 lower-case hex digits made from 8
  // bytes. The text after the match is then compared exactly.
  const std::regex head(R"re(^\{"data":\{"req":"com\.zelk\.rpcbroker\.apply","reqid":"[0-9a-f]{16})re");
  for (const auto& c : cases) {
    auto text = req.Marshal(c.params);
    ASSERT_TRUE(text) << text.error().Text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*text, m, head)) << *text;
    EXPECT_EQ(text->substr(m.length()), c.wantTail) << *text;
  }
  // Only an object has members that can follow "reqid", so arrays and bare numbers are refused.
  EXPECT_FALSE(req.Marshal(ordered_json::array()));
  EXPECT_FALSE(req.Marshal(ordered_json(5)));
  EXPECT_TRUE(req.NeedMarshal());
  EXPECT_FALSE(Request("x", "y", true).NeedMarshal());
}

TEST(ZrpcResponseTest, DecodeTable) {
  EXPECT_FALSE(Response::FromRpcData("{\"data\":"));  // 8 bytes
  auto empty = Response::FromRpcData("{\"data\":{}}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Result(), "");
  // Result has a capital letter here, which covers the matching of reply members regardless of
  // case.
  auto full =
      Response::FromRpcData(R"({"data":{"Result":"fail","reqid":"r1","errno":131073,"errmsg":"x","data":{"uid":1}}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Result(), "fail");
  EXPECT_EQ(full->Reqid(), "r1");
  EXPECT_EQ(full->Errno(), 131073);
  EXPECT_EQ(full->Errmsg(), "x");
  EXPECT_EQ(full->Data(), R"({"Result":"fail","reqid":"r1","errno":131073,"errmsg":"x","data":{"uid":1}})");
  EXPECT_FALSE(Response::FromRpcData(R"({"data":{"errno":"1"}})"));
  EXPECT_FALSE(Response::FromRpcData(R"({"data":not json})"));
}

TEST(ZrpcResponseTest, AppDataTable) {
  struct Case {
    const char* reply;
    const char* want;
  };
  const Case cases[] = {
      {R"({"data":{"result":"fail","reqid":"r","errno":1,"errmsg":"e","data":{"errorNo":2}}})", R"({"errorNo":2})"},
      {R"({"data":{"data":5,"other":{"errorNo":9}}})", R"({"errorNo":9})"},
      {R"({"data":{"result":"fail"}})", ""},
      {R"({"data":{"data":{"a":{"b":1}}}})", R"({"a":{"b":1}})"},
      {R"({"data":{"data":[1,[2]]}})", "[1,[2]]"},
  };
  for (const auto& c : cases) {
    auto r = Response::FromRpcData(c.reply);
    ASSERT_TRUE(r) << c.reply;
    EXPECT_EQ(r->AppData(), c.want) << c.reply;
  }
  // Unbalanced: the object never closes inside the reply text.
  auto r = Response::FromRpcData(R"({"data":{"x":"\"data\":{"}})");
  ASSERT_TRUE(r);
  // The empty answer comes from the first check already: in the reply text a backslash stands
  // between data and its closing quote, so the search for the key finds nothing.
  EXPECT_EQ(r->AppData(), "");
}

TEST(ZrpcClientTest, CheckIdKeyTable) {
  const std::string key36(36, 'K');
  struct Case {
    std::string id;
    std::string key;
    const char* want;  // empty: passes
  };
  // The ids fail at different checks: com.zelk is only 8 bytes and lacks the final dot, while
  // com.zelk.media2 has the prefix but fails for its digit.
  const Case cases[] = {
      {"com.zelk.media", key36, ""},
      {"com.zelk.media-app_x", key36, ""},
      {"com.zelk.Media", key36, "AppId format error"},
      {"com.zelk.media2", key36, "AppId format error"},
      {"org.zelk.media", key36, "AppId missing prefix 'com.zelk.'"},
      {"com.zelk", key36, "AppId missing prefix 'com.zelk.'"},
      {"com.zelk.media", std::string(35, 'K'), "AppKey format error"},
  };
  for (const auto& c : cases) {
    Client client(c.id, c.key, Client::Options{"/nonexistent/broker"});
    auto s = client.checkIdKey();
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(s) << c.id << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.id;
      EXPECT_EQ(s.error().Text(), c.want);
    }
  }
  EXPECT_TRUE(isLowerCase("é.ü-_"));
  EXPECT_FALSE(isLowerCase("aB"));
}

TEST(ZrpcClientTest, UnknownServiceAndMissingBroker) {
  Client client("com.zelk.media", std::string(36, 'K'), Client::Options{"/nonexistent/dir/broker"});
  // An id the registry does not know counts as a JSON service, so a call without parameters gets
  // as far as the connection table and fails there; a command request would stop earlier with
  // another error.
  auto r = client.Call("com.zelk.nothing", "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ZRPC service id 'com.zelk.nothing' not found");
  // The broker is in the registry without being applied for, so this call gets as far as dialling.
  auto s = client.ApplyPermission({"com.zelk.usersrv"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "dial unix /nonexistent/dir/broker: connect: no such file or directory");
}

}  // namespace
}  // namespace zelk::zrpc
