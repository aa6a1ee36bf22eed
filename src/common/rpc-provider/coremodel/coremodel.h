// The answer envelope of the platform's JSON-over-HTTP services.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "infra/jsonx/jsonx.h"

namespace zelk::coremodel {

// {"code": 0 on success, "msg": ..., "data": ...}; Data stays empty when the
// answer has no data or a null one.
template <typename T>
struct ApiResult {
  std::int64_t Code = 0;
  std::string Msg;
  std::optional<T> Data;
};

template <typename T>
void ReadJson(jsonx::Reader& r, ApiResult<T>& a) {
  r.Field("code", a.Code).Field("msg", a.Msg).Field("data", a.Data);
}

}  // namespace zelk::coremodel
