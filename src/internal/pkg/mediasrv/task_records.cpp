/*
 * Turns the request records into JSON for the media service and fills the answer records from the
 * JSON it sends back. A ToJson overload writes the members under their wire names, and a request
 * holding a list or an inner record hands that part to its own overload. A ReadJson overload names
 * the members on a jsonx::Reader, and a record with nested records depends on the ReadJson of the
 * nested type. Nothing here judges an answer: "result" and "errno" are copied as they came, and
 * the callers decide what they mean.
 */
#include "internal/pkg/mediasrv/task_records.h"

namespace zelk::mediasrv {
namespace {
// Starts from an explicit array, so an empty vector is sent as [] and not as null.
OrderedJson Outputs(const std::vector<SubtitleOutputFile>& files) {
  OrderedJson list = OrderedJson::array();
  for (const auto& f : files) list.push_back(ToJson(f));
  return list;
}
}  // namespace

OrderedJson ToJson(const SubtitleOutputFile& v) {
  return OrderedJson{{"index", v.Index}, {"filename", v.Filename}, {"guid", v.Guid}};
}

OrderedJson ToJson(const BatchExtraSubtitleReq& v) {
  return OrderedJson{{"req", v.Req}, {"reqid", v.Reqid}, {"file", v.File}, {"output", Outputs(v.Output)}};
}

// Here "output" is one string, not the array of the batch requests, and the stream is picked by
// "subtitleIndex" beside it.
OrderedJson ToJson(const ExtractSubtitleReq& v) {
  return OrderedJson{
      {"req", v.Req}, {"reqid", v.Reqid}, {"file", v.File}, {"subtitleIndex", v.SubtitleIndex}, {"output", v.Output}};
}

OrderedJson ToJson(const AddSubtitleExtractReq& v) {
  return OrderedJson{{"req", v.Req},
                     {"reqid", v.Reqid},
                     {"customType", v.CustomType},
                     {"file", v.File},
                     {"output", Outputs(v.Output)}};
}

OrderedJson ToJson(const CancelAllReq& v) {
  return OrderedJson{{"req", v.Req}, {"reqid", v.Reqid}, {"customType", v.CustomType}};
}

OrderedJson ToJson(const AddVideoThumbExtractReq& v) {
  return OrderedJson{{"req", v.Req},       {"reqid", v.Reqid},         {"file", v.File},
                     {"output", v.Output}, {"timestamp", v.Timestamp}, {"customType", v.CustomType}};
}

OrderedJson ToJson(const TranscodingTaskReq& v) {
  OrderedJson o{{"req", v.Req},       {"reqid", v.Reqid},
                {"file", v.File},     {"resolution", v.Resolution},
                {"output", v.Output}, {"isDirectLink", v.IsDirectLink}};
  // The test is on the optional itself, not on IsDirectLink: a request with IsDirectLink true and
  // no info sends "isDirectLink": true and no "directLinkInfo".
  if (v.DirectLinkInfo) o["directLinkInfo"] = ToJson(*v.DirectLinkInfo);
  return o;
}

OrderedJson ToJson(const SetGpuReq& v) {
  OrderedJson o{{"req", v.Req}, {"reqid", v.Reqid}};
  // Sequence 0 with Enable true sends just "req", "reqid" and "enable"; Sequence 2 adds
  // "sequence": 2 before "enable".
  if (v.Sequence != 0) o["sequence"] = v.Sequence;
  o["enable"] = v.Enable;
  return o;
}

OrderedJson ToJson(const SetCpuReq& v) {
  return OrderedJson{{"req", v.Req}, {"reqid", v.Reqid}, {"allowDecoding", v.AllowDecoding}};
}

// The directory sits one level down, as {"config": {"cacheDir": ...}}, and an empty one is still
// sent, as "".
OrderedJson ToJson(const SetConfigReq& v) {
  return OrderedJson{{"req", v.Req}, {"reqid", v.Reqid}, {"config", OrderedJson{{"cacheDir", v.Config.CacheDir}}}};
}

OrderedJson ToJson(const CacheDirReq& v) {
  return OrderedJson{{"req", v.Req}, {"reqid", v.Reqid}};
}

// Writes the decoded record, so a log line made from it shows these five members and not other
// keys the service may have sent.
OrderedJson ToJson(const MediaTaskResult& v) {
  return OrderedJson{
      {"result", v.Result}, {"percent", v.Percent}, {"reqid", v.Reqid}, {"errno", v.Errno}, {"errmsg", v.Errmsg}};
}

// The elements are written in place because GpuInfo has a ReadJson but no ToJson; without GPUs the
// list is [].
OrderedJson ToJson(const GpuInfoRes& v) {
  OrderedJson gpus = OrderedJson::array();
  for (const auto& g : v.Gpu) gpus.push_back(OrderedJson{{"sequence", g.Sequence}, {"model", g.Model}});
  return OrderedJson{{"result", v.Result},
                     {"reqid", v.Reqid},
                     {"gpu", std::move(gpus)},
                     {"enable", v.Enable},
                     {"selectedSequence", v.SelectedSequence}};
}

OrderedJson ToJson(const CacheDirRes& v) {
  return OrderedJson{{"errno", v.Errno}, {"errmsg", v.Errmsg}, {"result", v.Result}, {"cacheDir", v.CacheDir}};
}

void ReadJson(jsonx::Reader& r, MediaTaskResult& v) {
  r.Field("result", v.Result)
      .Field("percent", v.Percent)
      .Field("reqid", v.Reqid)
      .Field("errno", v.Errno)
      .Field("errmsg", v.Errmsg);
}

void ReadJson(jsonx::Reader& r, GpuInfo& v) {
  r.Field("sequence", v.Sequence).Field("model", v.Model);
}

void ReadJson(jsonx::Reader& r, GpuInfoRes& v) {
  r.Field("result", v.Result)
      .Field("reqid", v.Reqid)
      .Field("gpu", v.Gpu)
      .Field("enable", v.Enable)
      .Field("selectedSequence", v.SelectedSequence);
}

// This answer has no "errmsg" member, so a refusal can be told by "result" and "errno" alone.
void ReadJson(jsonx::Reader& r, MediaSrvRes& v) {
  r.Field("result", v.Result).Field("reqid", v.Reqid).Field("errno", v.Errno);
}

void ReadJson(jsonx::Reader& r, CpuInfo& v) {
  r.Field("allowDecoding", v.AllowDecoding);
}

// "cpu" is an object of its own, read through the CpuInfo overload: {"cpu": {"allowDecoding":
// true}}.
void ReadJson(jsonx::Reader& r, CpuInfoReps& v) {
  r.Field("errno", v.Errno)
      .Field("errmsg", v.Errmsg)
      .Field("result", v.Result)
      .Field("reqid", v.Reqid)
      .Field("cpu", v.Cpu);
}

void ReadJson(jsonx::Reader& r, MediasrvConfig& v) {
  r.Field("cacheDir", v.CacheDir);
}

void ReadJson(jsonx::Reader& r, QueryConfigRes& v) {
  r.Field("result", v.Result)
      .Field("reqid", v.Reqid)
      .Field("config", v.Config)
      .Field("errno", v.Errno)
      .Field("errmsg", v.Errmsg);
}

// "cacheDir" is at the top level here, while QueryConfigRes has it inside "config"; the two
// answers are not interchangeable.
void ReadJson(jsonx::Reader& r, CacheDirRes& v) {
  r.Field("errno", v.Errno).Field("errmsg", v.Errmsg).Field("result", v.Result).Field("cacheDir", v.CacheDir);
}

void ReadJson(jsonx::Reader& r, Version& v) {
  r.Field("major", v.Major).Field("minor", v.Minor).Field("patch", v.Patch);
}

// "version" is an object with three integers, read through the Version overload, not a text such
// as "1.2.3".
void ReadJson(jsonx::Reader& r, MediaVersionResp& v) {
  r.Field("errno", v.Errno).Field("errmsg", v.Errmsg).Field("result", v.Result).Field("version", v.Version);
}

}  // namespace zelk::mediasrv
