#pragma once

#include <optional>
#include <string_view>

#include "internal/model/text_enum.h"

namespace zelk::decade {

struct DecadeTag {};
using Decade = model::TextEnum<DecadeTag>;

inline const Decade D1970s{"1970s"};
inline const Decade D1980s{"1980s"};
inline const Decade D1990s{"1990s"};
inline const Decade D2000s{"2000s"};
inline const Decade D2010s{"2010s"};
inline const Decade D2020s{"2020s"};
inline const Decade Recent{"Recent"};
inline const Decade Others{"Others"};

// The year of a release date written "YYYY-MM-DD" with a real calendar day;
// none for anything else.
std::optional<int> ParseReleaseYear(std::string_view releaseDate);

// The decade tag of a release date written "YYYY-MM-DD", judged against the
// current year.
Decade FromReleaseDate(std::string_view releaseDate, int currentYear);
// The same against the process clock's year.
Decade FromReleaseDate(std::string_view releaseDate);

}  // namespace zelk::decade
