#include "internal/pkg/zelklan/zelklan.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/pkg/clouditem/clouditem.h"

namespace zelk::zelklan {

namespace {

const std::map<std::string, std::string>& ForwardTable() {
  static const auto* table = new std::map<std::string, std::string>{
      {"en-us", "eng"}, {"en", "eng"}, {"zh-cn", "chi"}, {"zh-tw", "chi"}, {"zho", "chi"}};
  return *table;
}

std::mutex reverseMu;
// Guarded by reverseMu; filled in one step, so a reader never sees half a table.
std::map<std::string, std::string> reverse;

bool Unknown(const std::string& s) {
  return s.empty() || s == "N/A";
}

}  // namespace

std::string RFC1766ToISO6392(const std::string& tag) {
  if (Unknown(tag)) return kUnknown;
  std::string lower = tag;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  if (auto it = ForwardTable().find(lower); it != ForwardTable().end()) return it->second;
  return tag;
}

bool IsSameLan(const std::string& a, const std::string& b) {
  return RFC1766ToISO6392(a) == RFC1766ToISO6392(b);
}

std::string ISO6392ToRFC1766(const std::string& code) {
  if (Unknown(code)) return kUnknown;
  // Held across the table request so that concurrent first callers wait for
  // one build instead of each asking the service.
  std::lock_guard lock(reverseMu);
  if (reverse.empty()) {
    std::map<std::string, std::string> built;
    for (const auto& kv : clouditem::GetLanKV("en", "iso_rfc_map")) built[kv.key] = kv.value;
    reverse = std::move(built);
  }
  if (auto it = reverse.find(code); it != reverse.end()) return it->second;
  return code;
}

namespace testing {
void ResetReverseTable() {
  std::lock_guard lock(reverseMu);
  reverse.clear();
}
}  // namespace testing

}  // namespace zelk::zelklan
