// Date-time texts of the Jellyfin answers: "2025-03-01T08:15:30.1234567Z",
// always UTC, seven fraction digits. The pure forms take the time; the
// others read the process clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zelk::svc {

// The text of a point in time; the fraction is its first seven digits below
// the second. Empty before 1900-01-01.
std::string DateTimeText(std::chrono::system_clock::time_point t);
// Now, from the process clock.
std::string GetNowStr();
// A catalogue time in Unix milliseconds, cut to whole seconds (fraction
// 0000000). Empty before 1900-01-01.
std::string FormatTime(std::int64_t millis);
// A catalogue date "YYYY-MM-DD" as its midnight. Empty for a text of another
// form, a date that does not exist, or one before 1900.
std::string FormatTimeStr(const std::string& date);
// The year of such a date; 0 where FormatTimeStr gives the empty text.
std::int64_t FormatYearInt64(const std::string& date);

}  // namespace zelk::svc
