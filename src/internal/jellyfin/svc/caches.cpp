#include "internal/jellyfin/svc/caches.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zelk::svc {
namespace {

// The caches the owner bound; not owned here.
std::atomic<Caches*> boundCaches{nullptr};

[[noreturn]] void CachesMisused(const char* what) {
  std::fprintf(stderr, "jellyfin caches: %s\n", what);
  std::abort();
}

}  // namespace

CachesBinding::CachesBinding(Caches& caches) {
  Caches* none = nullptr;
  if (!boundCaches.compare_exchange_strong(none, &caches)) CachesMisused("bound twice");
}

CachesBinding::~CachesBinding() {
  boundCaches.store(nullptr);
}

Caches& BoundCaches() {
  Caches* caches = boundCaches.load();
  if (!caches) CachesMisused("used without a binding");
  return *caches;
}

}  // namespace zelk::svc
