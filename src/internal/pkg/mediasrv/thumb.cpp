/*
 * Asks the media service to make frame thumbnails, to report on one and to cancel those of a
 * custom type. Adding and querying build their request with one helper; adding and cancelling
 * share a sender that logs the answer and then judges it. A query skips the judging and hands the
 * answer to the caller.
 */
#include "internal/pkg/mediasrv/thumb.h"

#include <fmt/format.h>

#include "infra/zlog/zlog.h"
#include "internal/pkg/mediasrv/command.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/util/text.h"

namespace zelk::mediasrv {
namespace {
// Each call makes a new Reqid, so a query does not carry the id of the add before it; what the two
// have in common is file, output, timestamp and customType.
AddVideoThumbExtractReq ThumbReq(std::string command, const std::string& file, const std::string& output,
                                 std::int64_t timestamp, const std::string& customType) {
  return AddVideoThumbExtractReq{.Req = std::move(command),
                                 .Reqid = util::GenerateGuid(),
                                 .File = file,
                                 .Output = output,
                                 .Timestamp = timestamp,
                                 .CustomType = customType};
}

// Only a "result" of "fail" is a refusal; the answer is logged either way.
// Log lines name the command and its subject: "add video thumb <file> ...".
Status SendThumbCommand(std::string_view name, const std::string& subject, const OrderedJson& body) {
  // The subject becomes part of the command's description, for example "add video thumb /a.mkv",
  // while the debug line below uses the bare name.
  const Command c{.what = fmt::format("{} {}", name, subject),
                  .timeout = kThumbTimeout,
                  .accept = Accept::AllButFail,
                  .refusedLog = "{} failed, {}, {}"};
  auto res = Send<MediaTaskResult>(c, body);
  if (!res) return Fail(res.error());
  // Has to come before Judge, which takes the answer by move.
  zlog::Debug("{} result {}", name, ToJson(*res).dump());
  if (auto judged = Judge(c, std::move(*res)); !judged) return Fail(judged.error());
  return {};
}

}  // namespace

Status AddVideoThumb(const std::string& file, const std::string& output, std::int64_t timestamp,
                     const std::string& customType) {
  auto req = ThumbReq("media.addVideoThumbExtract", file, output, timestamp, customType);
  return SendThumbCommand("add video thumb", file, ToJson(req));
}

Expected<MediaTaskResult> QueryVideoThumb(const std::string& file, const std::string& output, std::int64_t timestamp,
                                          const std::string& customType) {
  auto req = ThumbReq("media.queryVideoThumbExtract", file, output, timestamp, customType);
  // Accept and the refusal texts stay unset because nothing is judged here: a "fail" answer
  // reaches the caller as a value.
  auto res = Send<MediaTaskResult>({.what = "query video thumb " + file, .timeout = kThumbTimeout}, ToJson(req));
  if (res) zlog::Debug("query video thumb result {}", ToJson(*res).dump());
  return res;
}

Status CancelAllVideoThumb(const std::string& customType) {
  CancelAllReq req{.Req = "media.cancelAllVideoThumbExtract", .Reqid = util::GenerateGuid(), .CustomType = customType};
  // The request names no file, so customType serves as the subject in the logs.
  return SendThumbCommand("cancel all video thumb", customType, ToJson(req));
}

}  // namespace zelk::mediasrv
