/*
 * Decodes a player's stream request and then refuses one that lacks a required part.
 */
#include "internal/model/req/stream.h"

#include "infra/jsonx/jsonx.h"

namespace zelk::req {

void ReadJson(jsonx::Reader& r, Stream& v) {
  r.Field("media_guid", v.MediaGuid)
      .Field("header", v.Header)
      .Field("ip", v.Ip)
      .Field("level", v.Level)
      .Field("IgnoreSwitch", v.IgnoreSwitch);
}

Expected<Stream> DecodeStream(const nlohmann::json& j) {
  auto r = jsonx::DecodeObject<Stream>(j);
  if (!r) return r;
  // Looked up in the source document because an empty decoded map cannot tell a missing header
  // from {}, which is accepted.
  const nlohmann::json* header = jsonx::FindCi(j, "header");
  if (r->MediaGuid.empty() || r->Ip.empty() || !header || !header->is_object()) {
    return Fail("media_guid, header and ip are required");
  }
  return r;
}

}  // namespace zelk::req
