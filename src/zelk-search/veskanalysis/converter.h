// Traditional-to-simplified Chinese conversion, one converter per process.
//
// Input is made valid UTF-8 first (each byte that does not start a valid
// sequence becomes U+FFFD): the conversion library refuses invalid UTF-8 and
// stops at a NUL byte, so NUL bytes are carried through around it.
//
// Thread safety: ToSimplified may run on any number of threads.
#pragma once

#include <string>
#include <string_view>

namespace zelk::veskanalysis {

// Valid UTF-8: invalid or truncated sequences replaced by U+FFFD.
std::string CleanUtf8(std::string_view text);

// The converted text. Loads the conversion tables on first use; when they
// cannot be loaded the (cleaned) text is returned unchanged and the failure
// is reported once on standard error.
std::string ToSimplified(std::string_view text);

// Loads the tables now; false when they cannot be loaded.
bool LoadConverter();

}  // namespace zelk::veskanalysis
