// The media service's own settings: GPU and CPU decoding, cache directory,
// version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "infra/errors/errors.h"
#include "internal/pkg/mediasrv/task_records.h"

namespace zelk::mediasrv {

// The media service's "not available on this device" error number.
inline constexpr int kErrnoUnavailable = 65280;
// Codes of SetConfigByPath's errors.
inline constexpr std::int64_t kSetConfigTransportCode = -5001;
inline constexpr std::int64_t kSetConfigRefusedCode = -5002;

// "succ" gives the answer; anything else none.
std::optional<GpuInfoRes> GetGpuInfo();
// 0 on "succ", else the answer's errno; a failed exchange gives
// kProbeTransportErrno (never 0, which callers read as success).
std::int64_t SetGpu(SetGpuReq req);
// None for a failed exchange, errno 65280 or a result other than "succ".
std::optional<CpuInfoReps> GetCpuInfo();
// errno 65280: ZelkError 65280 "[mediasrv err]: <result>"; other refusals:
// "<errno> - <result>".
Status SetCpu(bool allowDecoding);

// The answer's config on "succ", else none.
std::optional<MediasrvConfig> QueryConfig();
// Tells the media service to use `cacheDir`. Failed exchange: BizError -5001
// with the transport error's text; refusal: BizError -5002 "<errno> - <result>".
Status SetConfigByPath(const std::string& cacheDir);
// The media service's cache directory; empty on any failure and for errno
// 65280.
std::string GetCacheDir();
// The answer's members; zeros for a failed exchange.
MediaVersionResp GetVersion();

}  // namespace zelk::mediasrv
