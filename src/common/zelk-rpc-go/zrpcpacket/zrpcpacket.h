// The two packet kinds of the platform RPC, as they travel on a unix stream
// socket:
//  - the JSON packet: a 30-byte little-endian header (magic, revision,
//    session id, app id length, app key length, data length, uid, extra data
//    length) followed by app id, app key, data and extra data;
//  - the command packet: a 16-byte request header (packet length, command id,
//    serial number) or a 12-byte reply header (packet length, serial number)
//    followed by the payload.
// Every new packet of either kind takes the next value of one process-wide
// session counter, which starts at the current time in microseconds.
// Diagnostics go to standard output. Packets belong to one call and are not
// shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/zelk-rpc-go/zrpccommands/zrpccommands.h"
#include "infra/errors/errors.h"

namespace zelk::zrpcpacket {

inline constexpr std::uint32_t kMagic = 0x5A525043;
inline constexpr std::size_t kRpcHeaderSize = 30;
inline constexpr std::size_t kCommandReplyHeaderSize = 12;

// What Serialize takes: the data section of a JSON packet, or the command
// record of a command packet.
using Payload = std::variant<std::string, zrpccommands::CommandParams>;

// Takes the next session counter value (one atomic add).
std::uint64_t NextSessionValue();
// The numeric user id the process runs as, read once.
std::uint32_t CurrentUid();

class Packet {
 public:
  virtual ~Packet() = default;
  virtual std::size_t HeaderSize() const = 0;
  // Bytes that follow the header, once the header has been read.
  virtual std::uint64_t BodyLength() const = 0;
  virtual const std::string& Data() const = 0;
  virtual void PrintBody() const = 0;
  virtual void PrintHeader() const = 0;
  // The whole packet, header and body.
  virtual Expected<std::string> Serialize(const Payload& params) = 0;
  virtual std::uint64_t SessionId() const = 0;
  virtual Status UnserializeBody(std::string body) = 0;
  // `header` holds exactly HeaderSize() bytes.
  virtual Status UnserializeHeader(std::string_view header) = 0;
};

struct RpcHeader {
  std::uint32_t Magic = kMagic;
  std::uint16_t Revision = 1;
  std::uint64_t SessionId = 0;
  std::uint16_t AppIdLength = 0;
  std::uint16_t AppKeyLength = 0;
  std::uint32_t DataLength = 0;
  std::uint32_t Uid = 0;
  std::uint32_t ExtraDataLength = 0;
};

// The JSON packet.
class RpcPakcet final : public Packet {
 public:
  RpcPakcet() = default;
  RpcPakcet(std::uint64_t sessionId, std::string appId, std::string appKey);

  std::size_t HeaderSize() const override { return kRpcHeaderSize; }
  std::uint64_t BodyLength() const override;
  const std::string& Data() const override { return data_; }
  void PrintBody() const override;
  void PrintHeader() const override;
  Expected<std::string> Serialize(const Payload& params) override;
  std::uint64_t SessionId() const override { return header_.SessionId; }
  Status UnserializeBody(std::string body) override;
  Status UnserializeHeader(std::string_view header) override;

  const RpcHeader& Header() const { return header_; }
  const std::string& AppId() const { return appId_; }
  const std::string& ExtraData() const { return extraData_; }

 private:
  RpcHeader header_;
  std::string appId_;
  std::string appKey_;  // never printed
  std::string data_;
  std::string extraData_;
};

// The command packet.
class ZelkSrvPacket final : public Packet {
 public:
  ZelkSrvPacket() = default;

  std::size_t HeaderSize() const override { return kCommandReplyHeaderSize; }
  std::uint64_t BodyLength() const override;
  const std::string& Data() const override { return rawdata_; }
  void PrintBody() const override {}
  void PrintHeader() const override;
  Expected<std::string> Serialize(const Payload& params) override;
  std::uint64_t SessionId() const override { return serialNo_; }
  Status UnserializeBody(std::string body) override;
  // Fails for a packet length below the 12 header bytes.
  Status UnserializeHeader(std::string_view header) override;

  // Serial number = (n << 32) | command id of `method` (0 when unknown).
  void SetCommandAndSerialNo(std::string_view method, std::uint64_t n);
  std::uint32_t CommandId() const { return commandId_; }
  // Decodes the reply payload into the command's result record and sets the
  // error number. An empty payload, or an unknown command, gives no record
  // and error number 0; a payload too short for its fields fails.
  Expected<zrpccommands::CommandResult> BuildReturnResult();
  std::int64_t ErrorNo() const { return errorCode_; }

 private:
  std::uint32_t packetLength_ = 0;
  std::uint64_t serialNo_ = 0;
  std::uint32_t commandId_ = 0;
  std::int64_t errorCode_ = 0;
  std::optional<zrpccommands::ZelkSrvCommand> command_;
  std::string rawdata_;
};

// A request packet with the next session value. `command` selects the
// command kind (`method` picks the command; app id and key are unused) or the
// JSON kind.
std::unique_ptr<Packet> NewPacket(bool command, std::string_view method, std::string_view appId,
                                  std::string_view appKey);
// An empty packet of a kind, to read a reply into.
std::unique_ptr<Packet> NewReplyPacket(bool command);

}  // namespace zelk::zrpcpacket
