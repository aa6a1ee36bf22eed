#include "internal/pkg/mediasrv/transcoding.h"

#include <fmt/format.h>

#include "infra/zlog/zlog.h"
#include "internal/pkg/mediasrv/transport.h"
#include "internal/util/text.h"

namespace zelk::mediasrv {

Expected<bool> AddTranscodingTask(TranscodingTaskReq& req) {
  req.Req = "media.addTranscodingTask";
  req.Reqid = util::GenerateGuid();
  const OrderedJson body = ToJson(req);
  auto log = zlog::Entry().WithField("func", "AddTranscodingTask").WithField("req", ForLog(body));
  MediaTaskResult res;
  if (auto s = RequestSocketTimeout(body, res, kTranscodeTimeout); !s) {
    log.Error("add transcoding task error : {}", s.error().Text());
    return Fail(s.error());
  }
  if (res.Result == "succ") {
    log.Debug("create trancoding task : {}", ToJson(res).dump());
    return true;
  }
  log.Error("mediasrv add trancode task error : {}, {}", res.Errno, res.Errmsg);
  return Fail(fmt::format("{}: {}", res.Errno, res.Errmsg));
}

Expected<MediaTaskResult> QueryTranscodingTask(TranscodingTaskReq& req) {
  req.Req = "media.queryTranscodingTask";
  req.Reqid = util::GenerateGuid();
  MediaTaskResult res;
  if (auto s = RequestSocketTimeout(ToJson(req), res, kTranscodeTimeout); !s) return Fail(s.error());
  zlog::Debug("query trancode task : {}", ToJson(res).dump());
  return res;
}

Expected<bool> CancelTranscodingTask(TranscodingTaskReq& req) {
  req.Req = "media.cancelTranscodingTask";
  req.Reqid = util::GenerateGuid();
  MediaTaskResult res;
  auto s = Request(ToJson(req), res);
  if (s && res.Result == "succ") return true;
  zlog::Error("mediasrv cancel transcode task error : {}, {}", res.Errno, res.Errmsg);
  return Fail(fmt::format("{}: {}", res.Errno, res.Errmsg));
}

}  // namespace zelk::mediasrv
