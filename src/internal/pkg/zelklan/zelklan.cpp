/*
 * Maps language tags to codes through a small built-in table, and codes back to tags through a
 * table read from the metadata service. Comparison goes through the first mapping, so two
 * different tags match when the table gives them one code.
 */
#include "internal/pkg/zelklan/zelklan.h"

#include <algorithm>
#include <map>

#include "internal/pkg/clouditem/clouditem.h"

namespace zelk::zelklan {

namespace {

// The map is never freed, so calls made while static objects are destroyed still find it.
const std::map<std::string, std::string>& ForwardTable() {
  static const auto* table = new std::map<std::string, std::string>{
      {"en-us", "eng"}, {"en", "eng"}, {"zh-cn", "chi"}, {"zh-tw", "chi"}, {"zho", "chi"}};
  return *table;
}

bool Unknown(const std::string& s) {
  return s.empty() || s == "N/A";
}

}  // namespace

std::string RFC1766ToISO6392(const std::string& tag) {
  if (Unknown(tag)) return kUnknown;
  std::string lower = tag;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  // Only the lookup uses the lowered copy: "EN-US" gives "eng", but "FR" misses and returns as
  // "FR".
  if (auto it = ForwardTable().find(lower); it != ForwardTable().end()) return it->second;
  return tag;
}

bool IsSameLan(const std::string& a, const std::string& b) {
  return RFC1766ToISO6392(a) == RFC1766ToISO6392(b);
}

std::string ISO6392ToRFC1766(const std::string& code) {
  if (Unknown(code)) return kUnknown;
  std::string tag = code;
  // A code listed twice takes its last tag.
  for (const auto& kv : clouditem::GetLanKV("en", "iso_rfc_map")) {
    if (kv.key == code) tag = kv.value;
  }
  return tag;
}

}  // namespace zelk::zelklan
