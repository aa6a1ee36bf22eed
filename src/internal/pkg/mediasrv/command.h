// One command exchange with the media service, written once: the request
// goes out on the transport the command uses, a failed exchange is logged and
// returned, and an answer whose "result" refuses the command is logged and
// turned into an error ("<errno> - <errmsg>" unless the command says
// otherwise). Each command keeps its own log texts, which operators search
// for, through the names and formats of its Command.
//
// A Command is a read-only description; the functions are thread-safe.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/errors/errors.h"
#include "infra/jsonx/jsonx.h"
#include "infra/zlog/zlog.h"
#include "internal/pkg/mediasrv/play_records.h"

namespace zelk::mediasrv {

// Which "result" texts mean that the service accepted the command.
enum class Accept {
  Succ,        // exactly "succ"
  AllButFail,  // anything but "fail", the empty text included
};

struct Command {
  // Names the command in its log lines: "<what> error : <failure>".
  std::string what;
  // On the socket with this time-out; none: the untimed transport.
  std::optional<std::chrono::milliseconds> timeout;
  // The fields every log line of the command carries.
  zlog::Entry log{};
  Accept accept = Accept::Succ;
  // A refusal's log line, from (what, errno, text), and its error text, from
  // (errno, text).
  fmt::format_string<const std::string&, std::int64_t, const std::string&> refusedLog = "{} error : {} - {}";
  fmt::format_string<std::int64_t, const std::string&> refusedError = "{} - {}";
};

// Sends `body` and answers the JSON the service sent back. A failed exchange
// is logged as "<what> error : <text>" and returned.
Expected<nlohmann::json> Exchange(const Command& c, const OrderedJson& body);

// Exchange, decoding the answer into T; an answer that does not decode is a
// failed exchange, logged the same way.
template <jsonx::Readable T>
Expected<T> Send(const Command& c, const OrderedJson& body) {
  auto value = Exchange(c, body);
  if (!value) return std::unexpected(value.error());
  T answer;
  if (auto s = jsonx::Decode(*value, answer); !s) {
    c.log.Error("{} error : {}", c.what, s.error().Text());
    return std::unexpected(s.error());
  }
  return answer;
}

bool Accepted(const Command& c, std::string_view result);
// Logs the refusal and answers its error.
std::unexpected<Error> Refuse(const Command& c, std::int64_t errNo, const std::string& text);

// The answer when the service accepted the command; else the refusal, with
// the answer's errno and errmsg.
template <typename T>
Expected<T> Judge(const Command& c, T answer) {
  if (Accepted(c, answer.Result)) return answer;
  return Refuse(c, answer.Errno, answer.Errmsg);
}

// Send, then Judge: the whole exchange of most commands.
template <jsonx::Readable T>
Expected<T> RunCommand(const Command& c, const OrderedJson& body) {
  auto answer = Send<T>(c, body);
  if (!answer) return answer;
  return Judge(c, std::move(*answer));
}

}  // namespace zelk::mediasrv
