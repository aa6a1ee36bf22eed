/*
 * Carries out the steps of a media service command that need no template: sending it, judging the
 * result text and reporting a refusal. Exchange uses the timed socket transport only when the
 * command sets a time-out.
 */
#include "internal/pkg/mediasrv/command.h"

#include "internal/pkg/mediasrv/transport.h"

namespace zelk::mediasrv {

Expected<nlohmann::json> Exchange(const Command& c, const OrderedJson& body) {
  nlohmann::json answer;
  Status s = c.timeout ? RequestSocketTimeout(body, answer, *c.timeout) : Request(body, answer);
  if (!s) {
    c.log.Error("{} error : {}", c.what, s.error().Text());
    return std::unexpected(s.error());
  }
  return answer;
}

bool Accepted(const Command& c, std::string_view result) {
  return c.accept == Accept::Succ ? result == "succ" : result != "fail";
}

std::unexpected<Error> Refuse(const Command& c, std::int64_t errNo, const std::string& text) {
  // The formats were checked against these arguments where the Command was
  // written.
  c.log.Error("{}", fmt::vformat(fmt::string_view(c.refusedLog), fmt::make_format_args(c.what, errNo, text)));
  // Unlike the log line, the error omits the command's name: by default, 5 and "busy" give "5 -
  // busy".
  return Fail(fmt::vformat(fmt::string_view(c.refusedError), fmt::make_format_args(errNo, text)));
}

}  // namespace zelk::mediasrv
