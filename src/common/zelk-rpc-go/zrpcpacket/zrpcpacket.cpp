/*
 * Implements the two packet kinds behind the Packet interface: RpcPakcet, with a text payload and
 * four length-prefixed sections, and ZelkSrvPacket, which carries a platform command. A request
 * comes from NewPacket, which draws a session number, and is turned into bytes by Serialize. A
 * reply starts from NewReplyPacket and must go through UnserializeHeader first, since BodyLength
 * and the splitting of the body depend on the lengths read there. For commands, BuildReturnResult
 * then decodes the stored body.
 */
#include "common/zelk-rpc-go/zrpcpacket/zrpcpacket.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>

#include "common/zelk-rpc-go/zrpccommands/le.h"

namespace zelk::zrpcpacket {
namespace le = zrpccommands::le;
namespace {

// The counter starts from the wall clock in microseconds on first use; after that only fetch_add
// moves it, so later clock changes have no effect.
std::atomic<std::uint64_t>& SessionCounter() {
  // Process-wide: a plain counter of session ids, unique for the process.
  static std::atomic<std::uint64_t> counter{static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count())};
  return counter;
}

}  // namespace

std::uint64_t NextSessionValue() {
  // fetch_add returns the old value, so adding 1 gives the value just stored; concurrent callers
  // get different numbers.
  return SessionCounter().fetch_add(1) + 1;
}

std::uint32_t CurrentUid() {
  // Read once and cached, so a later change of the process's uid is not picked up.
  static const std::uint32_t uid = static_cast<std::uint32_t>(::getuid());
  return uid;
}

// ---- JSON packet -----------------------------------------------------------

RpcPakcet::RpcPakcet(std::uint64_t sessionId, std::string appId, std::string appKey)
    : appId_(std::move(appId)), appKey_(std::move(appKey)) {
  header_.SessionId = sessionId;
  header_.Uid = CurrentUid();
}

std::uint64_t RpcPakcet::BodyLength() const {
  // Widening the first term makes the whole sum 64-bit; the two 32-bit lengths together could
  // overflow 32 bits. The lengths come from the header, not the strings, so the result is usable
  // before the body arrives.
  return std::uint64_t{header_.AppIdLength} + header_.AppKeyLength + header_.DataLength + header_.ExtraDataLength;
}

void RpcPakcet::PrintBody() const {
  fmt::print(stdout, "RPC Pakcet body: AppId {}, Data {}, ExtraData {}\n", appId_, data_, extraData_);
  std::fflush(stdout);
}

void RpcPakcet::PrintHeader() const {
  fmt::print(stdout, "RPC Pakcet: Magic {}, Revision {}, SessionId {}, DataLength {}\n", header_.Magic,
             header_.Revision, header_.SessionId, header_.DataLength);
  std::fflush(stdout);
}

Expected<std::string> RpcPakcet::Serialize(const Payload& params) {
  const auto* data = std::get_if<std::string>(&params);
  if (data == nullptr) return Fail("invalid parameters");
  // Must precede the casts below, which would silently cut a longer size: an app id of 65536 bytes
  // would be sent with length 0.
  if (appId_.size() > std::numeric_limits<std::uint16_t>::max() ||
      appKey_.size() > std::numeric_limits<std::uint16_t>::max() ||
      data->size() > std::numeric_limits<std::uint32_t>::max()) {
    return Fail("packet section too long");
  }
  data_ = *data;
  // The lengths must be set before BodyLength() is used to reserve the buffer.
  header_.AppIdLength = static_cast<std::uint16_t>(appId_.size());
  header_.AppKeyLength = static_cast<std::uint16_t>(appKey_.size());
  header_.DataLength = static_cast<std::uint32_t>(data_.size());
  header_.ExtraDataLength = static_cast<std::uint32_t>(extraData_.size());

  std::string out;
  out.reserve(kRpcHeaderSize + BodyLength());
  // Put takes each width from the field's type, so the types and order here fix the wire layout
  // and must match the offsets in UnserializeHeader.
  le::Put(out, header_.Magic);
  le::Put(out, header_.Revision);
  le::Put(out, header_.SessionId);
  le::Put(out, header_.AppIdLength);
  le::Put(out, header_.AppKeyLength);
  le::Put(out, header_.DataLength);
  le::Put(out, header_.Uid);
  le::Put(out, header_.ExtraDataLength);
  out += appId_;
  out += appKey_;
  out += data_;
  if (header_.ExtraDataLength != 0) out += extraData_;
  return out;
}

Status RpcPakcet::UnserializeHeader(std::string_view h) {
  if (h.size() < kRpcHeaderSize)
    return Fail(fmt::format("header len expected:{}, receiving:{}", kRpcHeaderSize, h.size()));
  // Each offset is the sum of the widths before it: 4, then 4 + 2 = 6, then 6 + 8 = 14, up to the
  // last field at 26.
  header_.Magic = le::Get<std::uint32_t>(h, 0);
  header_.Revision = le::Get<std::uint16_t>(h, 4);
  header_.SessionId = le::Get<std::uint64_t>(h, 6);
  header_.AppIdLength = le::Get<std::uint16_t>(h, 14);
  header_.AppKeyLength = le::Get<std::uint16_t>(h, 16);
  header_.DataLength = le::Get<std::uint32_t>(h, 18);
  header_.Uid = le::Get<std::uint32_t>(h, 22);
  header_.ExtraDataLength = le::Get<std::uint32_t>(h, 26);
  return {};
}

Status RpcPakcet::UnserializeBody(std::string body) {
  // An exact match means the four takes below end precisely at the end of the body and substr
  // never starts past it.
  if (body.size() != BodyLength()) {
    return Fail(fmt::format("body len expected:{}, receiving:{}", BodyLength(), body.size()));
  }
  std::string_view b(body);
  std::size_t at = 0;
  // Each call advances at, so sections must be taken in wire order. Lengths 2, 3, 5 and 0 start at
  // 0, 2, 5 and 10.
  auto take = [&](std::size_t n) {
    std::string s(b.substr(at, n));
    at += n;
    return s;
  };
  appId_ = take(header_.AppIdLength);
  appKey_ = take(header_.AppKeyLength);
  data_ = take(header_.DataLength);
  extraData_ = take(header_.ExtraDataLength);
  return {};
}

// ---- command packet --------------------------------------------------------

std::uint64_t ZelkSrvPacket::BodyLength() const {
  // The packet length includes the header. The guard keeps the unsigned subtraction from wrapping
  // to a huge size.
  return packetLength_ < kCommandReplyHeaderSize ? 0 : packetLength_ - kCommandReplyHeaderSize;
}

void ZelkSrvPacket::PrintHeader() const {
  fmt::print(stdout, "ZELK SRV Pakcet, packet length: {}, data length {}, serial no:{:x}, command:{}\n", packetLength_,
             BodyLength(), serialNo_, commandId_);
  std::fflush(stdout);
}

void ZelkSrvPacket::SetCommandAndSerialNo(std::string_view method, std::uint64_t n) {
  command_ = zrpccommands::ZelkSrvCommand::FromMethod(method);
  commandId_ = zrpccommands::GetCommandId(method);
  // The low 32 bits of n go in the upper half and the command id in the lower: n = 5 with
  // tokenQuery (2) gives 0x500000002. UnserializeHeader relies on this to recover the command from
  // a reply.
  serialNo_ = (n << 32) | commandId_;
}

Expected<std::string> ZelkSrvPacket::Serialize(const Payload& params) {
  // Empty when the method name was unknown or SetCommandAndSerialNo was not called.
  if (!command_) return Fail("invalid command");
  const auto* record = std::get_if<zrpccommands::CommandParams>(&params);
  if (record == nullptr) return Fail("invalid command parameters");
  auto bytes = command_->Build(*record, serialNo_);
  if (bytes) packetLength_ = static_cast<std::uint32_t>(bytes->size());
  return bytes;
}

Status ZelkSrvPacket::UnserializeHeader(std::string_view h) {
  if (h.size() < kCommandReplyHeaderSize) {
    return Fail(fmt::format("header len expected:{}, receiving:{}", kCommandReplyHeaderSize, h.size()));
  }
  packetLength_ = le::Get<std::uint32_t>(h, 0);
  serialNo_ = le::Get<std::uint64_t>(h, 4);
  // Unlike a request, a reply header has no command field of its own; the id is the low half of
  // the serial number.
  commandId_ = static_cast<std::uint32_t>(serialNo_ & 0xFFFFFFFFu);
  // Without this check BodyLength() would report 0 and a malformed length would pass for an empty
  // reply.
  if (packetLength_ < kCommandReplyHeaderSize) return Fail(fmt::format("invalid packet length {}", packetLength_));
  return {};
}

Status ZelkSrvPacket::UnserializeBody(std::string body) {
  rawdata_ = std::move(body);
  return {};
}

Expected<zrpccommands::CommandResult> ZelkSrvPacket::BuildReturnResult() {
  // Reset first so that an early return does not leave the code of an earlier reply behind.
  errorCode_ = 0;
  if (rawdata_.empty()) return zrpccommands::CommandResult{};
  // A packet from NewReplyPacket has no command yet, so it is looked up by the id from the header.
  // An unknown id gives an empty result, not an error.
  if (!command_) {
    command_ = zrpccommands::ZelkSrvCommand::FromId(commandId_);
    if (!command_) {
      fmt::print(stdout, "Command {:x} not found\n", commandId_);
      std::fflush(stdout);
      return zrpccommands::CommandResult{};
    }
  }
  auto handled = command_->HandleResponse(rawdata_);
  if (!handled) return std::unexpected(handled.error());
  errorCode_ = handled->errorNo;
  return handled->result;
}

// ---- construction ----------------------------------------------------------

std::unique_ptr<Packet> NewPacket(bool command, std::string_view method, std::string_view appId,
                                  std::string_view appKey) {
  // Drawn before the branch, so both packet kinds share one number sequence.
  const std::uint64_t n = NextSessionValue();
  if (command) {
    auto p = std::make_unique<ZelkSrvPacket>();
    p->SetCommandAndSerialNo(method, n);
    return p;
  }
  return std::make_unique<RpcPakcet>(n, std::string(appId), std::string(appKey));
}

// Draws no session number: the reply's own header supplies it.
std::unique_ptr<Packet> NewReplyPacket(bool command) {
  if (command) return std::make_unique<ZelkSrvPacket>();
  return std::make_unique<RpcPakcet>();
}

}  // namespace zelk::zrpcpacket
