/*
 * Sends subtitle work to the media service and reduces its answers to a progress pair, a bool or a
 * status. Batch extraction, its cancelling and conversion report through TaskProgress or a bool,
 * while the queued calls hand errors back to the caller. The one piece of shared state is a
 * process-wide semaphore that bounds concurrent batch extractions; the other calls do not pass
 * through it.
 */
#include "internal/pkg/mediasrv/subtitle.h"

#include <fmt/format.h>

#include <semaphore>

#include "infra/zlog/zlog.h"
#include "internal/pkg/mediasrv/command.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/util/text.h"

namespace zelk::mediasrv {
namespace {

// A function-local static is created on first use, safely even when several threads arrive
// together, and all callers share that one gate.
std::counting_semaphore<kBatchExtractSlots>& BatchGate() {
  static std::counting_semaphore<kBatchExtractSlots> gate(kBatchExtractSlots);
  return gate;
}

// Ties one acquire to one release. Copying is deleted because a copy would release a second time
// and let more batches in than there are slots.
class GateSlot {
 public:
  GateSlot() { BatchGate().acquire(); }
  ~GateSlot() { BatchGate().release(); }
  GateSlot(const GateSlot&) = delete;
  GateSlot& operator=(const GateSlot&) = delete;
};

// The result outranks the reported percent: "succ" with percent 97 still gives 100, while any
// result other than "succ" or "fail" with percent 40 gives {true, 40}.
TaskProgress Progress(const MediaTaskResult& res) {
  if (res.Result == "fail") return {false, -1};
  if (res.Result == "succ") return {true, 100};
  return {true, res.Percent};
}

AddSubtitleExtractReq ExtractReq(std::string command, const std::string& file, const std::string& customType,
                                 const std::vector<SubtitleOutputFile>& output) {
  return AddSubtitleExtractReq{.Req = std::move(command),
                               .Reqid = util::GenerateGuid(),
                               .CustomType = customType,
                               .File = file,
                               .Output = output};
}

}  // namespace

TaskProgress BatchExtraSubtitle(const std::string& file, const std::vector<SubtitleOutputFile>& output) {
  // Held until the function returns, so the slot covers the whole exchange. With 20 batches under
  // way, the next caller blocks here with no time limit.
  GateSlot slot;
  BatchExtraSubtitleReq req{.Req = "media.getMultiSubtitle", .Reqid = "", .File = file, .Output = output};
  const OrderedJson body = ToJson(req);
  MediaTaskResult res;
  // Percent 0 lets callers tell a failed exchange from the service's own "fail", which Progress
  // gives as -1.
  if (!Request(body, res)) return {false, 0};
  zlog::Debug("begin extra subtitle file : {} {} {}", file, body.dump(), ToJson(res).dump());
  return Progress(res);
}

bool BatchCancelExtraSubtitle(const std::string& file, const std::vector<SubtitleOutputFile>& output) {
  BatchExtraSubtitleReq req{.Req = "media.cancelSubtitleExtract", .Reqid = "", .File = file, .Output = output};
  MediaTaskResult res;
  if (!Request(ToJson(req), res)) return false;
  if (res.Result == "succ") return true;
  util::LogJson(ToJson(res));
  return false;
}

TaskProgress ConvertSubtitle(const std::string& file, const std::string& output) {
  ExtractSubtitleReq req{
      .Req = "media.transcodeSubtitle", .Reqid = "", .File = file, .SubtitleIndex = 0, .Output = output};
  const OrderedJson body = ToJson(req);
  auto res = Send<MediaTaskResult>({.what = "record mediasrv", .timeout = std::nullopt}, body);
  // Here a failed exchange looks the same as "fail", unlike in BatchExtraSubtitle.
  if (!res) return {false, -1};
  zlog::Debug("medeia srv success {}", body.dump());
  return Progress(*res);
}

Status AddSubtitleExtract(const std::string& file, const std::string& customType,
                          const std::vector<SubtitleOutputFile>& output) {
  const auto req = ExtractReq("media.addSubtitleExtract", file, customType, output);
  // RunCommand makes an error of any result but "succ", so past the check below the task has been
  // accepted.
  auto res = RunCommand<MediaTaskResult>({.what = "add subtitle extract", .timeout = kShortTimeout}, ToJson(req));
  if (!res) return Fail(res.error());
  zlog::Info("add subtitle extract success : {}", res->Result);
  return {};
}

Expected<MediaTaskResult> QuerySubtitleExtract(const std::string& file, const std::string& customType,
                                               const std::vector<SubtitleOutputFile>& output) {
  const auto req = ExtractReq("media.querySubtitleExtract", file, customType, output);
  // Uses Send rather than RunCommand, so that a task that is unfinished or has failed comes back
  // as an answer the caller can inspect.
  return Send<MediaTaskResult>({.what = "query subtitle extract", .timeout = kShortTimeout}, ToJson(req));
}

Status CancelAllSubtitleExtract(const std::string& customType) {
  // Carries no file or output list: the custom type alone tells the service which extractions are
  // meant.
  CancelAllReq req{.Req = "media.cancelAllSubtitleExtract", .Reqid = util::GenerateGuid(), .CustomType = customType};
  auto res =
      RunCommand<MediaTaskResult>({.what = "cancel all subtitle extract", .timeout = kShortTimeout}, ToJson(req));
  if (!res) return Fail(res.error());
  zlog::Info("cancel all subtitle extract success : {}", res->Result);
  return {};
}

}  // namespace zelk::mediasrv
