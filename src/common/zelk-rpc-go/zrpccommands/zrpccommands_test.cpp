/*
 * Checks request packets byte by byte, the refusal texts of Build, the decoding of reply payloads,
 * and the id and base64 helpers. Expected bytes are written out by hand instead of being produced
 * by the packing code, so a change in field order, width or byte order shows up as a failure.
 * ASSERT guards come before a result is dereferenced; EXPECT lets the remaining checks run.
 */
#include "common/zelk-rpc-go/zrpccommands/zrpccommands.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::zrpccommands {
namespace {

// Takes ints so that values such as 0xff can be listed without a narrowing error; each is cast to
// one char.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(ZrpcCommandsTest, TokenQueryGoldenBytes) {
  auto cmd = ZelkSrvCommand::FromMethod("tokenQuery");
  ASSERT_TRUE(cmd);
  // "AQID" is base64 of 01 02 03; serial = (5 << 32) | 2.
  auto bytes = cmd->Build(TokenQueryCommand{"AQID"}, (5ull << 32) | 2);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  // Length 19 is the 16-byte header plus three token bytes. The serial's low half, 2, comes before
  // its high half, 5, because the packing is little-endian.
  EXPECT_EQ(*bytes, Bytes({19, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3}));
}

TEST(ZrpcCommandsTest, SendNotifyEmptyTitleIsEightSpaces) {
  auto cmd = ZelkSrvCommand::FromMethod("sendNotify");
  ASSERT_TRUE(cmd);
  NotifcationCommand n{7, 1, 2, "", "hi", "me"};
  auto bytes = cmd->Build(n, 0x200);
  ASSERT_TRUE(bytes);
  // Header, fixed fields, eight spaces, "hi", "me" and three NULs: 43 bytes.
  const std::size_t want = 16 + 12 + 8 + 2 + 2 + 3;
  ASSERT_EQ(bytes->size(), want);
  // Compares only the lowest length byte, which is enough while the total stays below 256.
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), want);
  // The explicit length 15 keeps the embedded NULs, at which a plain literal conversion would
  // stop.
  EXPECT_EQ(bytes->substr(16), Bytes({7, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}) + std::string("        \0hi\0me\0", 15));
}

TEST(ZrpcCommandsTest, BuildRefusals) {
  auto notify = *ZelkSrvCommand::FromMethod("sendNotify");
  auto token = *ZelkSrvCommand::FromMethod("tokenQuery");
  auto upload = *ZelkSrvCommand::FromMethod("checkUpload");
  struct Case {
    ZelkSrvCommand cmd;
    CommandParams params;
    const char* want;
  };
  // The oversized texts are each one byte past their limit, and the other fields in those rows are
  // valid, so the size check alone can refuse them. The last row pairs a valid record with the
  // wrong command.
  const Case cases[] = {
      {notify, NotifcationCommand{0, 0, 0, "t", "c", ""}, "invalid parameters, from is empty"},
      {notify, NotifcationCommand{0, 0, 0, "t", "c", std::string(129, 'f')}, "invalid parameters"},
      {notify, NotifcationCommand{0, 0, 0, std::string(1025, 't'), "c", "f"}, "invalid parameters"},
      {notify, NotifcationCommand{0, 0, 0, "t", std::string(524289, 'c'), "f"}, "invalid parameters"},
      {token, TokenQueryCommand{""}, "invalid token data"},
      {token, TokenQueryCommand{"not base64!"}, "invalid token data"},
      {token, TokenQueryCommand{"AQI"}, "invalid token data"},
      {upload, CheckUploadCommand{""}, "invalid json data"},
      {upload, TokenQueryCommand{"AQID"}, "invalid command parameters"},
  };
  for (const auto& c : cases) {
    auto r = c.cmd.Build(c.params, 1);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  auto ok = upload.Build(CheckUploadCommand{"{}"}, 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 16u + 2 + 1);
  EXPECT_EQ(ok->back(), '\0');
}

TEST(ZrpcCommandsTest, HandleResponseTable) {
  auto token = *ZelkSrvCommand::FromId(kTokenQuery);
  // e8 03 is 0x03e8, or 1000; the next eight bytes hold the admin value, and the name starts at
  // offset 12 with NUL padding to be trimmed.
  auto r = token.HandleResponse(Bytes({0xe8, 3, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}) + "bob" + std::string(3, '\0'));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<TokenQueryResult>(r->result), (TokenQueryResult{1000, 1, "bob"}));
  EXPECT_EQ(r->errorNo, 0);

  auto unknown = token.HandleResponse(Bytes({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<TokenQueryResult>(unknown->result).Uid, 0u);
  EXPECT_EQ(unknown->errorNo, 135168);

  EXPECT_FALSE(token.HandleResponse(Bytes({1, 2, 3})));  // shorter than the fixed fields

  auto refresh = ZelkSrvCommand::FromId(kRefreshToken)->HandleResponse(Bytes({0xfe, 0xff, 0xff, 0xff}));
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->errorNo, -2);
  EXPECT_FALSE(ZelkSrvCommand::FromId(kSendNotify)->HandleResponse("ab"));

  // Seven characters of JSON and two NULs make the 9 bytes; both NULs must go.
  auto upload = ZelkSrvCommand::FromId(kCheckUpload)->HandleResponse(std::string("{\"a\":1}\0\0", 9));
  ASSERT_TRUE(upload);
  EXPECT_EQ(std::get<CheckUploadResult>(upload->result).ResultJson, "{\"a\":1}");
}

TEST(ZrpcCommandsTest, CommandIdsAndBase64) {
  EXPECT_EQ(GetCommandId("tokenQuery"), 2u);
  EXPECT_EQ(GetCommandId("refreshToken"), 48u);
  EXPECT_EQ(GetCommandId("sendNotify"), 512u);
  EXPECT_EQ(GetCommandId("checkUpload"), 0x100000u);
  EXPECT_EQ(GetCommandId("other"), 0u);
  EXPECT_FALSE(ZelkSrvCommand::FromId(3));
  EXPECT_EQ(DecodeBase64("aGk="), "hi");
  EXPECT_EQ(DecodeBase64("aGkh"), "hi!");
  EXPECT_EQ(DecodeBase64(""), "");
  // Padding in the second place of a group is refused, and so, below, is a padded group that is
  // not the last.
  EXPECT_FALSE(DecodeBase64("a=Gk"));
  EXPECT_FALSE(DecodeBase64("aGk=aGk="));
}

}  // namespace
}  // namespace zelk::zrpccommands
