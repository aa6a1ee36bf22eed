/*
 * Pins the wire format of both packet kinds byte by byte, and the rules that tie the kinds
 * together. Expected packets are assembled by hand with Bytes and LE32, so a change of field
 * order, width or endianness fails a comparison. Replies are read in two steps, UnserializeHeader
 * first, because BodyLength and UnserializeBody depend on the lengths it stores.
 */
#include "common/zelk-rpc-go/zrpcpacket/zrpcpacket.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::zrpcpacket {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// The shift binds tighter than the mask: 0x01020304 gives 4, 3, 2, 1.
std::string LE32(std::uint32_t v) {
  return Bytes({int(v & 0xff), int(v >> 8 & 0xff), int(v >> 16 & 0xff), int(v >> 24)});
}

TEST(ZrpcPacketTest, JsonPacketGoldenBytesOut) {
  RpcPakcet p(0x0102030405060708ull, "com.zelk.a", "K");
  auto bytes = p.Serialize(std::string("{}"));
  ASSERT_TRUE(bytes);
  const std::string header = Bytes({0x43, 0x50, 0x52, 0x5A,              // magic
                                    1,    0,                             // revision
                                    8,    7,    6,    5,    4, 3, 2, 1,  // session id
                                    10,   0,                             // app id length
                                    1,    0,                             // app key length
                                    2,    0,    0,    0}) +              // data length
                             LE32(CurrentUid()) +
                             Bytes({0, 0, 0, 0});  // uid, extra length
  EXPECT_EQ(*bytes, header + "com.zelk.aK{}");
  // Serialize has filled in the header lengths by now: 10 + 1 + 2, and 0 for the extra data.
  EXPECT_EQ(p.BodyLength(), 13u);
}

TEST(ZrpcPacketTest, JsonPacketGoldenBytesIn) {
  // Session id 0x2a is 42. The lengths are app id 3, app key 0, data 4 and extra data 2, so the
  // body below splits into "sid", nothing, "{}{}" and "xx".
  const std::string header =
      Bytes({0x43, 0x50, 0x52, 0x5A, 1, 0, 0x2a, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0});
  RpcPakcet p;
  ASSERT_TRUE(p.UnserializeHeader(header));
  EXPECT_EQ(p.SessionId(), 42u);
  EXPECT_EQ(p.Header().Uid, 9u);
  ASSERT_EQ(p.BodyLength(), 3u + 4 + 2);
  ASSERT_TRUE(p.UnserializeBody("sid{}{}xx"));
  EXPECT_EQ(p.AppId(), "sid");
  EXPECT_EQ(p.Data(), "{}{}");
  EXPECT_EQ(p.ExtraData(), "xx");

  // The header read above still applies, so 9 bytes are expected again and these 5 are refused.
  auto bad = p.UnserializeBody("short");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "body len expected:9, receiving:5");
}

TEST(ZrpcPacketTest, CommandPacketGoldenBytesBothWays) {
  auto req = NewPacket(true, "checkUpload", "", "");
  auto bytes = req->Serialize(zrpccommands::CommandParams{zrpccommands::CheckUploadCommand{"{}"}});
  ASSERT_TRUE(bytes);
  const std::uint64_t serial = req->SessionId();
  EXPECT_EQ(serial & 0xFFFFFFFF, 0x100000u);
  // 19 is the 16-byte header plus "{}" and its closing NUL; id 0x100000 puts 0x10 in the third
  // byte of its field.
  std::string want = Bytes({19, 0, 0, 0, 0, 0, 0x10, 0});
  for (int i = 0; i < 8; ++i) want.push_back(static_cast<char>(serial >> (8 * i) & 0xff));
  // The explicit length keeps the NUL, at which a string built from the bare literal would end.
  EXPECT_EQ(*bytes, want + std::string("{}\0", 3));

  // The reply: packet length 12 + payload, then the serial number.
  std::string header = Bytes({15, 0, 0, 0});
  for (int i = 0; i < 8; ++i) header.push_back(static_cast<char>(serial >> (8 * i) & 0xff));
  ZelkSrvPacket reply;
  ASSERT_TRUE(reply.UnserializeHeader(header));
  EXPECT_EQ(reply.SessionId(), serial);
  // The reply header has no id field: the id comes from the low half of the serial number.
  EXPECT_EQ(reply.CommandId(), 0x100000u);
  ASSERT_EQ(reply.BodyLength(), 3u);
  ASSERT_TRUE(reply.UnserializeBody(std::string("ok\0", 3)));
  auto result = reply.BuildReturnResult();
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<zrpccommands::CheckUploadResult>(*result).ResultJson, "ok");

  ZelkSrvPacket malformed;
  EXPECT_FALSE(malformed.UnserializeHeader(Bytes({11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
}

TEST(ZrpcPacketTest, SessionIdsFollowOneCounterAcrossKinds) {
  auto a = NewPacket(false, "m", "id", "key");
  auto b = NewPacket(true, "tokenQuery", "", "");
  auto c = NewPacket(false, "m", "id", "key");
  // b's serial carries the low 32 bits of a's value + 1 in its high half.
  EXPECT_EQ(b->SessionId() >> 32, (a->SessionId() + 1) & 0xFFFFFFFF);
  EXPECT_EQ(b->SessionId() & 0xFFFFFFFF, 2u);
  // Creating b used up a value as well, hence 2 and not 1.
  EXPECT_EQ(c->SessionId(), a->SessionId() + 2);
}

TEST(ZrpcPacketTest, CommandPacketRefusals) {
  auto unknown = NewPacket(true, "noSuchCommand", "", "");
  auto r = unknown->Serialize(zrpccommands::CommandParams{zrpccommands::CheckUploadCommand{"{}"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid command");
  auto json = NewPacket(false, "m", "id", "key");
  EXPECT_FALSE(json->Serialize(zrpccommands::CommandParams{zrpccommands::CheckUploadCommand{"{}"}}));

  // A reply for an id that is no command gives no record and error 0.
  ZelkSrvPacket reply;
  ASSERT_TRUE(reply.UnserializeHeader(Bytes({13, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0})));
  // The one body byte (13 - 12) matters: an empty payload gives no record either, so it would not
  // show that id 7 is the cause.
  ASSERT_TRUE(reply.UnserializeBody("x"));
  auto res = reply.BuildReturnResult();
  ASSERT_TRUE(res);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*res));
  EXPECT_EQ(reply.ErrorNo(), 0);
}

}  // namespace
}  // namespace zelk::zrpcpacket
