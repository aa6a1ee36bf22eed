// Language codes: language tags (RFC 1766 style, "en-US") to ISO 639-2 codes
// ("eng") and back. "zz-unknow" stands for an unknown language; languages
// are compared through IsSameLan. Thread-safe.
#pragma once

#include <string>

namespace zelk::zelklan {

inline constexpr const char* kUnknown = "zz-unknow";

// Empty or "N/A": "zz-unknow". A tag of the fixed table (compared lower-cased)
// gives its code; any other tag comes back as given.
std::string RFC1766ToISO6392(const std::string& tag);
// True when both tags map to exactly the same text.
bool IsSameLan(const std::string& a, const std::string& b);
// Empty or "N/A": "zz-unknow". Otherwise the tag of the code (exact match)
// in the service's "iso_rfc_map" table for "en", or the code unchanged. The
// table is read as the metadata service's tables are (kept in the process
// cache); while the service gives none each call asks again.
std::string ISO6392ToRFC1766(const std::string& code);

}  // namespace zelk::zelklan
