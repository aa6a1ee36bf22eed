// Where a named file lives in a hashed store (images, subtitles, thumbnails).
#pragma once

#include <string>
#include <string_view>

namespace zelk::util {

// SHA-256 of the text as 64 lower-case hexadecimal characters.
std::string HashString(std::string_view text);
// SHA-1 of the text as 40 lower-case hexadecimal characters (grouping keys
// that are stored and compared byte for byte, not a security measure).
std::string Sha1Hex(std::string_view text);

// The store-relative path of `name`: "/" + the first two characters of the
// name's SHA-256 + "/" + (the digest as a 256-bit number mod 20, plus 1, two
// digits) + "/" + name, without a doubled "/" ("abc" -> "/ba/06/abc",
// "/abc" -> "/aa/06/abc"). Equal names always give equal paths.
//
// Names come from outside (the metadata service, API routes), so the result
// is cleaned and must stay inside its "/xx/nn" folder: a name that would
// leave it ("../x", "/../../etc/x"), a name naming the folder itself ("",
// "."), and a name holding a NUL byte give the empty text, which callers
// treat as a failure.
std::string GetHashFilePathTheSame(std::string_view name);

}  // namespace zelk::util
