/*
 * Turns command parameters into whole request packets and reply payloads into result records, with
 * the layout chosen by command id. FromMethod maps a name to an id through GetCommandId, and
 * FromId accepts the known ids alone, so Build and HandleResponse work on an id that has already
 * been vetted. Build returns header and payload in one string, while HandleResponse expects the
 * payload without its header. Calls share no mutable state.
 */
#include "common/zelk-rpc-go/zrpccommands/zrpccommands.h"

#include <array>

#include "common/zelk-rpc-go/zrpccommands/le.h"

namespace zelk::zrpccommands {
namespace {

constexpr std::size_t kRequestHeaderSize = 16;
constexpr std::size_t kMaxFrom = 128;
constexpr std::size_t kMaxContent = 524288;
constexpr std::size_t kMaxTitle = 1024;

// packetLength counts these 16 bytes as well as the payload, so callers must add both before
// calling.
std::string Header(std::uint32_t packetLength, std::uint32_t command, std::uint64_t serialNo) {
  std::string out;
  le::Put<std::uint32_t>(out, packetLength);
  le::Put<std::uint32_t>(out, command);
  le::Put<std::uint64_t>(out, serialNo);
  return out;
}

// Strips NUL bytes from the end only; a NUL between other characters stays. "bob\0\0\0" becomes
// "bob", and all-NUL input becomes empty.
std::string TrimTrailingZeros(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return std::string(s);
}

Expected<std::string> BuildToken(const std::string& token, std::uint32_t id, std::uint64_t serialNo) {
  // DecodeBase64 accepts empty text and yields an empty string, so an empty token has to be
  // refused here.
  if (token.empty()) return Fail("invalid token data");
  auto raw = DecodeBase64(token);
  if (!raw) return Fail("invalid token data");
  std::string out = Header(static_cast<std::uint32_t>(kRequestHeaderSize + raw->size()), id, serialNo);
  out += *raw;
  return out;
}

// Reads the first four bytes as a signed number, so fe ff ff ff gives -2; further bytes are
// ignored.
Expected<std::int32_t> ReadErrNo(std::string_view payload) {
  if (payload.size() < 4) return Fail("invalid result data");
  return le::Get<std::int32_t>(payload, 0);
}

}  // namespace

std::uint32_t GetCommandId(std::string_view method) {
  if (method == "tokenQuery") return kTokenQuery;
  if (method == "refreshToken") return kRefreshToken;
  if (method == "sendNotify") return kSendNotify;
  if (method == "checkUpload") return kCheckUpload;
  // 0 is no command's id, so FromId turns it into nullopt for FromMethod.
  return 0;
}

std::optional<ZelkSrvCommand> ZelkSrvCommand::FromId(std::uint32_t id) {
  switch (id) {
    case kTokenQuery:
    case kRefreshToken:
    case kSendNotify:
    case kCheckUpload:
      return ZelkSrvCommand(id);
    default:
      return std::nullopt;
  }
}

std::optional<ZelkSrvCommand> ZelkSrvCommand::FromMethod(std::string_view method) {
  return FromId(GetCommandId(method));
}

Expected<std::string> ZelkSrvCommand::Build(const CommandParams& params, std::uint64_t serialNo) const {
  switch (id_) {
    case kTokenQuery:
      if (auto* c = std::get_if<TokenQueryCommand>(&params)) return BuildToken(c->Token, id_, serialNo);
      break;
    case kRefreshToken:
      if (auto* c = std::get_if<RefreshTokenCommand>(&params)) return BuildToken(c->Token, id_, serialNo);
      break;
    case kSendNotify:
      if (auto* in = std::get_if<NotifcationCommand>(&params)) {
        // Works on a copy because params is const and an empty title gets replaced. The
        // replacement must come before Len(), which counts the title's bytes.
        NotifcationCommand c = *in;
        if (c.Title.empty()) c.Title = "        ";
        if (c.From.empty()) return Fail("invalid parameters, from is empty");
        // Limits are in bytes without the terminating NUL: a From of 128 passes, 129 fails.
        if (c.From.size() > kMaxFrom || c.Content.size() > kMaxContent || c.Title.size() > kMaxTitle) {
          return Fail("invalid parameters");
        }
        // Len() covers the 12 fixed bytes and the three texts; 19 adds the 16-byte header and one
        // NUL per text. An eight-space title with "hi" and "me" gives 12 + 12 + 19 = 43.
        std::string out = Header(c.Len() + 19, id_, serialNo);
        le::Put<std::uint32_t>(out, c.Uid);
        le::Put<std::int32_t>(out, c.Category);
        le::Put<std::int32_t>(out, c.Level);
        for (const std::string* text : {&c.Title, &c.Content, &c.From}) {
          out += *text;
          out.push_back('\0');
        }
        return out;
      }
      break;
    case kCheckUpload:
      if (auto* c = std::get_if<CheckUploadCommand>(&params)) {
        if (c->Json.empty()) return Fail("invalid json data");
        // 17 is the 16-byte header plus the closing NUL.
        std::string out = Header(static_cast<std::uint32_t>(c->Json.size() + 17), id_, serialNo);
        out += c->Json;
        out.push_back('\0');
        return out;
      }
      break;
    default:
      return Fail("invalid command");
  }
  // Reached when the id is known but params holds another command's record.
  return Fail("invalid command parameters");
}

Expected<HandledResponse> ZelkSrvCommand::HandleResponse(std::string_view payload) const {
  switch (id_) {
    case kTokenQuery: {
      if (payload.size() < 12) return Fail("invalid token query result");
      TokenQueryResult r;
      r.Uid = le::Get<std::uint32_t>(payload, 0);
      r.IsAdmin = le::Get<std::uint64_t>(payload, 4);
      r.UserName = TrimTrailingZeros(payload.substr(12));
      std::int64_t errorNo = 0;
      // An all-ones Uid marks an unknown token. The call still succeeds, with Uid cleared to 0 and
      // the failure carried in errorNo.
      if (r.Uid == 0xFFFFFFFFu) {
        r.Uid = 0;
        errorNo = kTokenUnknownErrno;
      }
      return HandledResponse{r, errorNo};
    }
    case kRefreshToken: {
      auto n = ReadErrNo(payload);
      if (!n) return std::unexpected(n.error());
      return HandledResponse{RefreshTokenResult{*n}, *n};
    }
    case kSendNotify: {
      auto n = ReadErrNo(payload);
      if (!n) return std::unexpected(n.error());
      return HandledResponse{NotifcationResult{*n}, *n};
    }
    case kCheckUpload:
      return HandledResponse{CheckUploadResult{TrimTrailingZeros(payload)}, 0};
    default:
      return Fail("invalid command");
  }
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // Built at compile time with -1 for characters outside the alphabet. The 256 entries cover every
  // unsigned char, so lookups need no range check.
  static constexpr std::array<signed char, 256> kTable = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Gathers four 6-bit values into 24 bits, then emits up to three bytes. "aGk=" gives 26, 6, 36
    // and a padding zero, so acc is 0x686900 and, with one pad, 68 69 ("hi") comes out.
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and
        // never followed by a data character.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        acc <<= 6;
        continue;
      }
      if (pad > 0) return std::nullopt;
      signed char v = kTable[static_cast<unsigned char>(c)];
      if (v < 0) return std::nullopt;
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>((acc >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((acc >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(acc & 0xff));
  }
  return out;
}

}  // namespace zelk::zrpccommands
