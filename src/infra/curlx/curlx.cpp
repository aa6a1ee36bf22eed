#include "infra/curlx/curlx.h"

#include <curl/curl.h>

#include <mutex>

namespace zelk::curlx {

void EnsureCurl() {
  // Process-wide: the library's own global set-up, made once before its first use.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->overflow = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace zelk::curlx
