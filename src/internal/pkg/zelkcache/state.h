// What a bound process cache holds besides its entries; for this package's
// own files.
#pragma once

#include <vector>

#include "internal/pkg/zelkcache/file_cache.h"
#include "internal/pkg/zelkcache/keyed.h"
#include "internal/pkg/zelkcache/zelkcache.h"

namespace zelk::zelkcache {

struct BoundProcessCache::State {
  explicit State(CacheOptions options);

  ProcessCache entries;
  // The key families and hooks declared before start-up: whatever forgets an
  // item, a media file or a path drops what each of them holds.
  const std::vector<internal::ForgetHook> forgetters;
  // The debounce of thumbnail requests (HaveRequestThumbRecently).
  BoundedMarks thumbRequests{kMaxThumbRequestMarks};
};

namespace internal {
// The state of the bound process cache; null when none is bound.
BoundProcessCache::State* BoundState();
}  // namespace internal

}  // namespace zelk::zelkcache
