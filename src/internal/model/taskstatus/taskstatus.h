/*
 * Numbers the task states; a zero-initialised TaskStatus reads as Failed, not Running.
 */
#pragma once

#include <cstdint>

namespace zelk::taskstatus {

using TaskStatus = std::int64_t;
inline constexpr TaskStatus Failed = 0;
inline constexpr TaskStatus Succeeded = 1;
inline constexpr TaskStatus Running = 2;

}  // namespace zelk::taskstatus
