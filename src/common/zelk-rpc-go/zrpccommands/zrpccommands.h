// The four commands of the platform's command packets: their records, the
// request payloads they build and the reply payloads they decode. Byte
// strings are held in std::string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "infra/errors/errors.h"

namespace zelk::zrpccommands {

inline constexpr std::uint32_t kTokenQuery = 2;
inline constexpr std::uint32_t kRefreshToken = 48;
inline constexpr std::uint32_t kSendNotify = 512;
inline constexpr std::uint32_t kCheckUpload = 0x100000;

// Error number of a token query for an unknown token.
inline constexpr std::int64_t kTokenUnknownErrno = 135168;

struct TokenQueryCommand {
  std::string Token;  // standard base64
  std::uint32_t Len() const { return static_cast<std::uint32_t>(Token.size()); }
};
struct TokenQueryResult {
  std::uint32_t Uid = 0;
  std::uint64_t IsAdmin = 0;
  std::string UserName;
  std::uint32_t Len() const { return 12 + static_cast<std::uint32_t>(UserName.size()); }
  friend bool operator==(const TokenQueryResult&, const TokenQueryResult&) = default;
};
struct RefreshTokenCommand {
  std::string Token;  // standard base64
};
struct RefreshTokenResult {
  std::int32_t ErrNo = 0;
  friend bool operator==(const RefreshTokenResult&, const RefreshTokenResult&) = default;
};
struct NotifcationCommand {
  std::uint32_t Uid = 0;
  std::int32_t Category = 0;
  std::int32_t Level = 0;
  std::string Title;
  std::string Content;
  std::string From;
  std::uint32_t Len() const { return static_cast<std::uint32_t>(12 + Title.size() + Content.size() + From.size()); }
};
struct NotifcationResult {
  std::int32_t ErrNo = 0;
  std::uint32_t Len() const { return 4; }
  friend bool operator==(const NotifcationResult&, const NotifcationResult&) = default;
};
struct CheckUploadCommand {
  std::string Json;
};
struct CheckUploadResult {
  std::string ResultJson;
  friend bool operator==(const CheckUploadResult&, const CheckUploadResult&) = default;
};

using CommandParams = std::variant<TokenQueryCommand, RefreshTokenCommand, NotifcationCommand, CheckUploadCommand>;
using CommandResult =
    std::variant<std::monostate, TokenQueryResult, RefreshTokenResult, NotifcationResult, CheckUploadResult>;

struct HandledResponse {
  CommandResult result;
  std::int64_t errorNo = 0;
};

// The command id of a method name, 0 for a method that is not a command.
std::uint32_t GetCommandId(std::string_view method);

// One command: builds its request packet and decodes its reply payload.
class ZelkSrvCommand {
 public:
  // nullopt for an id or method that is not one of the four commands.
  static std::optional<ZelkSrvCommand> FromId(std::uint32_t id);
  static std::optional<ZelkSrvCommand> FromMethod(std::string_view method);

  std::uint32_t Id() const { return id_; }

  // The whole request packet: 16-byte header (packet length, command id,
  // serial number) and payload. Parameters of another command are refused.
  Expected<std::string> Build(const CommandParams& params, std::uint64_t serialNo) const;
  // Decodes a non-empty reply payload. A payload too short for its fixed
  // fields fails rather than being read past its end.
  Expected<HandledResponse> HandleResponse(std::string_view payload) const;

 private:
  explicit ZelkSrvCommand(std::uint32_t id) : id_(id) {}
  std::uint32_t id_;
};

// Strict standard base64 (padding required); nullopt when invalid.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace zelk::zrpccommands
