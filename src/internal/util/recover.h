// The recovery step that ends background work: a failure inside `fn` is
// logged as "handle(<name>) recover error : ..." and goes no further.
#pragma once

#include <functional>
#include <string_view>

#include "infra/workerpool/guarded.h"

namespace zelk::util {

inline bool HandleRecover(std::string_view name, const std::function<void()>& fn) noexcept {
  return workerpool::RunGuarded(name, fn);
}

}  // namespace zelk::util
