// Playback commands: play link, play record, end of playback, raw media query
// and the stream probe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "infra/errors/errors.h"
#include "infra/httpserver/context.h"
#include "internal/pkg/mediasrv/play_records.h"

namespace zelk::mediasrv {

// Error number of a probe whose exchange failed.
inline constexpr std::int64_t kProbeTransportErrno = 10000;

// Fills "req" and a new "reqid" and asks for a play link (socket, 40 s),
// passing on the client's forwardable headers. A failed exchange gives an
// empty result ("result" empty): callers go on only when "result" is "succ".
GetPlayLinkResult GetPlayLinkV2(const httpserver::Context& client, GetPlayLinkReq req);

// "media.record" (socket, 10 s); the answer is dropped. isDirect is true
// exactly for media type 2 (a disc folder or image). `newUrl` and `header` are
// sent only when not empty.
Status Record(const std::string& playLink, const std::string& newUrl, const std::string& header,
              std::int64_t mediaType);

// "media.quit". Any answer but "succ" is the error "errno <n> errmsg <text>".
Status Quit(const std::string& playLink, std::int64_t mediaType);

// "media.query" with the file: the answer object whatever its result; none
// when the exchange failed.
std::optional<nlohmann::json> QueryMedia(const std::string& file);

struct StreamsAnswer {
  std::optional<ZelkStreamResult> result;  // set exactly when "succ"
  std::int64_t errNo = 0;                  // 10000 for a failed exchange, else the answer's errno
};
// The probe; the caller fills "req" ("media.query") and "reqid".
StreamsAnswer GetStreamsByPath(const ZelkStreamReq& req);

}  // namespace zelk::mediasrv
