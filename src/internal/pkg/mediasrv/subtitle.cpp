#include "internal/pkg/mediasrv/subtitle.h"

#include <fmt/format.h>

#include <semaphore>

#include "infra/zlog/zlog.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/util/text.h"

namespace zelk::mediasrv {
namespace {

std::counting_semaphore<kBatchExtractSlots>& BatchGate() {
  static std::counting_semaphore<kBatchExtractSlots> gate(kBatchExtractSlots);
  return gate;
}

class GateSlot {
 public:
  GateSlot() { BatchGate().acquire(); }
  ~GateSlot() { BatchGate().release(); }
  GateSlot(const GateSlot&) = delete;
  GateSlot& operator=(const GateSlot&) = delete;
};

TaskProgress Progress(const MediaTaskResult& res) {
  if (res.Result == "fail") return {false, -1};
  if (res.Result == "succ") return {true, 100};
  return {true, res.Percent};
}

}  // namespace

TaskProgress BatchExtraSubtitle(const std::string& file, const std::vector<SubtitleOutputFile>& output) {
  GateSlot slot;
  BatchExtraSubtitleReq req{.Req = "media.getMultiSubtitle", .Reqid = "", .File = file, .Output = output};
  const OrderedJson body = ToJson(req);
  MediaTaskResult res;
  if (!Request(body, res)) return {false, 0};
  zlog::Debug("begin extra subtitle file : {} {} {}", file, body.dump(), ToJson(res).dump());
  return Progress(res);
}

bool BatchCancelExtraSubtitle(const std::string& file, const std::vector<SubtitleOutputFile>& output) {
  BatchExtraSubtitleReq req{.Req = "media.cancelSubtitleExtract", .Reqid = "", .File = file, .Output = output};
  MediaTaskResult res;
  if (!Request(ToJson(req), res)) return false;
  if (res.Result == "succ") return true;
  zlog::Debug("{}", ToJson(res).dump());
  return false;
}

TaskProgress ConvertSubtitle(const std::string& file, const std::string& output) {
  ExtractSubtitleReq req{
      .Req = "media.transcodeSubtitle", .Reqid = "", .File = file, .SubtitleIndex = 0, .Output = output};
  const OrderedJson body = ToJson(req);
  MediaTaskResult res;
  if (auto s = Request(body, res); !s) {
    zlog::Error("record mediasrv error : {}", s.error().Text());
    return {false, -1};
  }
  zlog::Debug("medeia srv success {}", body.dump());
  return Progress(res);
}

Status AddSubtitleExtract(const std::string& file, const std::string& customType,
                          const std::vector<SubtitleOutputFile>& output) {
  AddSubtitleExtractReq req{.Req = "media.addSubtitleExtract",
                            .Reqid = util::GenerateGuid(),
                            .CustomType = customType,
                            .File = file,
                            .Output = output};
  MediaTaskResult res;
  if (auto s = RequestSocketTimeout(ToJson(req), res, kShortTimeout); !s) {
    zlog::Error("add subtitle extract error : {}", s.error().Text());
    return s;
  }
  if (res.Result == "succ") {
    zlog::Info("add subtitle extract success : {}", res.Result);
    return {};
  }
  zlog::Error("add subtitle extract error : {} - {}", res.Errno, res.Errmsg);
  return Fail(fmt::format("{} - {}", res.Errno, res.Errmsg));
}

Expected<MediaTaskResult> QuerySubtitleExtract(const std::string& file, const std::string& customType,
                                               const std::vector<SubtitleOutputFile>& output) {
  AddSubtitleExtractReq req{.Req = "media.querySubtitleExtract",
                            .Reqid = util::GenerateGuid(),
                            .CustomType = customType,
                            .File = file,
                            .Output = output};
  MediaTaskResult res;
  if (auto s = RequestSocketTimeout(ToJson(req), res, kShortTimeout); !s) {
    zlog::Error("query subtitle extract error : {}", s.error().Text());
    return Fail(s.error());
  }
  return res;
}

Status CancelAllSubtitleExtract(const std::string& customType) {
  CancelAllReq req{.Req = "media.cancelAllSubtitleExtract", .Reqid = util::GenerateGuid(), .CustomType = customType};
  MediaTaskResult res;
  if (auto s = RequestSocketTimeout(ToJson(req), res, kShortTimeout); !s) {
    zlog::Error("cancel all subtitle extract error : {}", s.error().Text());
    return s;
  }
  if (res.Result == "succ") {
    zlog::Info("cancel all subtitle extract success : {}", res.Result);
    return {};
  }
  zlog::Error("cancel all subtitle extract error : {} - {}", res.Errno, res.Errmsg);
  return Fail(fmt::format("{} - {}", res.Errno, res.Errmsg));
}

}  // namespace zelk::mediasrv
