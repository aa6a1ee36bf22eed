#include "internal/jellyfin/svc/caches.h"

#include <cstdio>
#include <cstdlib>

namespace zelk::svc {
namespace {

// The caches the owner bound; not owned here.
syncx::Bound<Caches> boundCaches;

[[noreturn]] void CachesMisused(const char* what) {
  std::fprintf(stderr, "jellyfin caches: %s\n", what);
  std::abort();
}

}  // namespace

CachesBinding::CachesBinding(Caches& caches) : binding_(boundCaches, caches) {}

Caches& BoundCaches() {
  Caches* caches = boundCaches.Get();
  if (!caches) CachesMisused("used without a binding");
  return *caches;
}

}  // namespace zelk::svc
