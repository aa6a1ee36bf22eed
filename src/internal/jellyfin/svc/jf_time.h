// Date-time texts of the Jellyfin answers: "2025-03-01T08:15:30.0000000Z",
// always UTC (the Z means what it says). Pure functions of their input
// except the two "now" helpers, which read the process clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::svc {

// A catalogue time in Unix milliseconds, cut to whole seconds; empty before
// 1900-01-01.
std::string FormatTime(std::int64_t millis);
// A catalogue date "YYYY-MM-DD" as midnight UTC; empty when it does not parse
// as a real date or lies before 1900.
std::string FormatTimeStr(std::string_view date);
// The year of such a date; 0 when it does not parse or lies before 1900.
std::int64_t FormatYearInt64(std::string_view date);
// Now, in the date-time form with seven fraction digits.
std::string GetNowStr();
// Now as an opaque tag that changes on every call: date, time to the
// nanosecond, zone offset and zone name ("2025-03-01 08:15:30.123456789 +0000 UTC").
std::string NowTag();

}  // namespace zelk::svc
