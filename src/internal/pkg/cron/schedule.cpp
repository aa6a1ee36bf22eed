// Parsing the expressions and finding their next activation.
#include <time.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "infra/textx/textx.h"
#include "internal/pkg/cron/cron.h"

namespace zelk::cron {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Length of a wall-clock day. Wall seconds are counted as if the zone were UTC, so this holds even
// on days when the clock changes.
constexpr std::int64_t kDay = 86400;

// Division that rounds down, where C++ rounds toward zero. It puts times before 1970 on the right
// day: FloorDiv(-1, 86400) is -1, while -1 / 86400 is 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

class LocalTimeZone final : public Zone {
 public:
  // localtime_r is not required to read TZ by itself, so the rules are loaded once here.
  LocalTimeZone() { ::tzset(); }
  std::int64_t OffsetAt(std::int64_t unixSeconds) const override {
    const time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    // A time that cannot be converted is treated as UTC.
    if (::localtime_r(&t, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
  }
};

// Describes one position of an expression. The limits are inclusive and enforced by ParseField,
// and what appears in its error messages.
struct Field {
  const char* what;
  int min;
  int max;
  const std::array<const char*, 12>* names;  // names[i] is the value min + i
};

constexpr std::array<const char*, 12> kMonths = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// Padded with empty entries so that both name tables have the same type; Number skips these.
constexpr std::array<const char*, 12> kWeekdays = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT", "", "", "", "", ""};

constexpr Field kSecond{"second", 0, 59, nullptr};
constexpr Field kMinute{"minute", 0, 59, nullptr};
constexpr Field kHour{"hour", 0, 23, nullptr};
constexpr Field kDayOfMonth{"day of month", 1, 31, nullptr};
constexpr Field kMonth{"month", 1, 12, &kMonths};
// 7 is accepted as Sunday and folded onto 0.
constexpr Field kDayOfWeek{"day of week", 0, 7, &kWeekdays};

// Keeps empty pieces and returns at least one part, so "1,,2" gives "1", "" and "2", and the empty
// piece is later refused as a number. The parts are views into text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(sep, from);
    parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

// Tries the names first, ignoring case, then a decimal number. "MAR" is index 2 of the months, so
// it gives 1 + 2 = 3. The result is not checked against the field's limits; callers do that.
Expected<int> Number(std::string_view text, const Field& f) {
  if (f.names != nullptr) {
    for (std::size_t i = 0; i < f.names->size(); ++i) {
      if (*(*f.names)[i] != '\0' && textx::EqualsIgnoreAsciiCase(text, (*f.names)[i]))
        return f.min + static_cast<int>(i);
    }
  }
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "5x" is refused, and a number too large for an int fails
  // through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail("invalid " + std::string(f.what) + " value \"" + std::string(text) + "\"");
  }
  return value;
}

// The bits of the values a field selects (bit i is value i).
Expected<std::uint64_t> ParseField(std::string_view text, const Field& f, bool dayField) {
  // Every list item adds its bits, so overlapping items such as "1-5,3" do no harm. The largest
  // value is 59, which fits in 64 bits.
  std::uint64_t bits = 0;
  for (std::string_view part : Split(text, ',')) {
    const auto slash = Split(part, '/');
    if (slash.size() > 2) return Fail("invalid " + std::string(f.what) + " \"" + std::string(part) + "\"");
    const std::string_view range = slash[0];
    int lo = f.min;
    int hi = f.max;
    if (range == "*" || (dayField && range == "?")) {
      if (range == "?" && slash.size() > 1) return Fail("\"?\" takes no step");
    } else if (range == "?") {
      return Fail("\"?\" is only allowed in the day fields");
    } else {
      const auto dash = Split(range, '-');
      if (dash.size() > 2) return Fail("invalid " + std::string(f.what) + " range \"" + std::string(range) + "\"");
      auto first = Number(dash[0], f);
      if (!first) return std::unexpected(first.error());
      lo = *first;
      // A lone number selects itself, but with a step it runs to the field's end: "5/20" in
      // seconds covers 5 to 59 and selects 5, 25 and 45. An explicit range replaces this end
      // below.
      hi = slash.size() > 1 ? f.max : lo;
      if (dash.size() == 2) {
        auto last = Number(dash[1], f);
        if (!last) return std::unexpected(last.error());
        hi = *last;
      }
    }
    int step = 1;
    if (slash.size() == 2) {
      // Number uses only the name here and ignores the limits, so the check for a positive step
      // follows separately.
      auto s = Number(slash[1], Field{"step", 1, 0, nullptr});
      if (!s) return std::unexpected(s.error());
      if (*s < 1) return Fail("step of " + std::string(f.what) + " must be positive");
      step = *s;
    }
    // Must come before the loop that sets the bits, because shifting by a negative count or by 64
    // and more is undefined.
    if (lo < f.min || hi > f.max) {
      return Fail(std::string(f.what) + " out of range " + std::to_string(f.min) + "-" + std::to_string(f.max) +
                  ": \"" + std::string(part) + "\"");
    }
    // Ranges do not wrap around: "FRI-SUN" is 5 to 0 and is refused, while "FRI-7" is accepted.
    if (lo > hi) return Fail(std::string(f.what) + " range starts after its end: \"" + std::string(part) + "\"");
    for (int v = lo; v <= hi; v += step) bits |= std::uint64_t{1} << v;
  }
  return bits;
}

// The first value >= from that is in `bits`, or -1.
int NextBit(std::uint64_t bits, int from) {
  if (from > 63) return -1;
  const std::uint64_t rest = bits >> from;
  if (rest == 0) return -1;
  return from + std::countr_zero(rest);
}

// Finds activations by moving a wall-clock candidate forward, checking the largest unit first. A
// unit that does not fit jumps to the start of its next possible value, which resets the smaller
// ones, and the checks begin again. Parse fills in the fields and then hands the object out as
// const.
class FieldSchedule final : public Schedule {
 public:
  std::uint64_t seconds = 0, minutes = 0, hours = 0, daysOfMonth = 0, months = 0, daysOfWeek = 0;
  bool anyDayOfMonth = false, anyDayOfWeek = false;
  const Zone* zone = nullptr;

  std::optional<TimePoint> Next(TimePoint after) const override {
    // Dropping the fraction and adding one second gives the first whole second strictly after the
    // input: 12:00:05.500 becomes 12:00:05 and the search starts at 12:00:06.
    const std::int64_t a = std::chrono::floor<std::chrono::seconds>(after).time_since_epoch().count();
    std::int64_t c = a + zone->OffsetAt(a) + 1;  // wall-clock seconds
    // Ends the search for dates that do not exist, such as 30 February, after 1830 days, which
    // still leaves room to reach 29 February 2028 from March 2026.
    const std::int64_t lastDay = FloorDiv(c, kDay) + 5 * 366;
    while (true) {
      const std::int64_t d = FloorDiv(c, kDay);
      if (d > lastDay) return std::nullopt;
      const sys_days day{days{d}};
      const year_month_day ymd{day};
      const unsigned month = static_cast<unsigned>(ymd.month());
      if ((months >> month & 1) == 0) {
        // The day is set to 1 before the month is added, since 31 January plus one month would not
        // be a valid date. December rolls over into the next year.
        const year_month_day first =
            year_month_day{ymd.year(), ymd.month(), std::chrono::day{1}} + std::chrono::months{1};
        c = sys_days{first}.time_since_epoch().count() * kDay;
        continue;
      }
      if (!DayMatches(ymd, std::chrono::weekday{day})) {
        c = (d + 1) * kDay;
        continue;
      }
      const std::int64_t sod = c - d * kDay;
      const int h = static_cast<int>(sod / 3600), m = static_cast<int>(sod / 60 % 60), s = static_cast<int>(sod % 60);
      const int nh = NextBit(hours, h);
      // From 10:00:01 with hour 3 selected, no later hour fits and the candidate goes to midnight.
      // The next round finds hour 3 and jumps to 03:00:00, where the minutes are checked.
      if (nh != h) {
        c = nh < 0 ? (d + 1) * kDay : d * kDay + nh * 3600;
        continue;
      }
      const int nm = NextBit(minutes, m);
      if (nm != m) {
        // When h is 23 this lands on the next midnight, so the day and month have to be checked
        // again from the top.
        c = nm < 0 ? d * kDay + (h + 1) * 3600 : d * kDay + h * 3600 + nm * 60;
        continue;
      }
      const int ns = NextBit(seconds, s);
      if (ns < 0) {
        c = d * kDay + h * 3600 + (m + 1) * 60;
        continue;
      }
      c = d * kDay + h * 3600 + m * 60 + ns;
      // The candidate fits on the wall clock, but it counts only if it maps to an instant later
      // than the input; otherwise the search moves on by a second.
      if (auto u = Instant(c, a)) return TimePoint(std::chrono::seconds(*u));
      ++c;
    }
  }

 private:
  // An unrestricted day field has all its bits set, so requiring both leaves the other field to
  // decide. With "13" and "FRI" both restricted, the 13th and every Friday match.
  bool DayMatches(const year_month_day& ymd, std::chrono::weekday wd) const {
    const bool dom = (daysOfMonth >> static_cast<unsigned>(ymd.day()) & 1) != 0;
    const bool dow = (daysOfWeek >> wd.c_encoding() & 1) != 0;
    if (anyDayOfMonth || anyDayOfWeek) return dom && dow;
    return dom || dow;
  }

  // The first instant after `after` at which the wall clock reads `c`, or the
  // end of the skip when the clock jumped forward over `c`; none when the
  // wall time has already passed.
  std::optional<std::int64_t> Instant(std::int64_t c, std::int64_t after) const {
    // Offsets change at most once within a day on either side.
    const std::int64_t before = zone->OffsetAt(c - kDay);
    const std::int64_t later = zone->OffsetAt(c + kDay);
    std::vector<std::int64_t> found;
    // An offset is a valid reading only if it is in force at the instant it produces. On
    // 2026-10-25 in Central Europe, 02:30 gives 00:30 and 01:30 UTC, and both hold. On ordinary
    // days the two offsets are equal and the duplicate is dropped.
    for (std::int64_t o : {before, later}) {
      const std::int64_t u = c - o;
      if (zone->OffsetAt(u) == o && std::find(found.begin(), found.end(), u) == found.end()) found.push_back(u);
    }
    std::sort(found.begin(), found.end());
    if (!found.empty()) {
      // The search goes forward on the wall clock, so a wall time of a
      // repeated hour that already ran is never found again.
      for (std::int64_t u : found) {
        // Sorted earliest first, so a repeated time normally gets its first occurrence, and the
        // second only when the search began after the first.
        if (u > after) return u;
      }
      return std::nullopt;
    }
    // Skipped: the first instant with the new offset.
    std::int64_t lo = std::min(c - before, c - later);
    std::int64_t hi = std::max(c - before, c - later);
    const std::int64_t target = zone->OffsetAt(hi);
    // Halves the interval while lo keeps the old offset and hi the new one, until hi is the first
    // second after the jump. For 02:30 on 2026-03-29 it starts from 00:30 and 01:30 UTC and ends
    // at 01:00.
    while (hi - lo > 1) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      (zone->OffsetAt(mid) == target ? hi : lo) = mid;
    }
    if (hi > after) return hi;
    return std::nullopt;
  }
};

class EverySchedule final : public Schedule {
 public:
  explicit EverySchedule(std::chrono::seconds every) : every_(every) {}
  // Counts from the given time without aligning to the clock: 90 minutes after 10:20:30.700 is
  // 11:50:30.
  std::optional<TimePoint> Next(TimePoint after) const override {
    return std::chrono::floor<std::chrono::seconds>(after) + every_;
  }

 private:
  std::chrono::seconds every_;
};

// "1h30m", "90s", "2h": whole seconds, at least one.
Expected<std::chrono::seconds> ParseDuration(std::string_view text) {
  // Adds up pairs of number and unit, so "1h30m" is 3600 + 1800 = 5400 seconds.
  std::int64_t total = 0;
  std::string_view rest = text;
  if (rest.empty()) return Fail("empty duration");
  while (!rest.empty()) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // A number that reaches the end of the text has no unit, as in "5". Past this check there is a
    // character left to read as the unit.
    if (ec != std::errc() || end == rest.data() + rest.size())
      return Fail("invalid duration \"" + std::string(text) + "\"");
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    const char unit = rest.front();
    rest.remove_prefix(1);
    const std::int64_t scale = unit == 'h' ? 3600 : unit == 'm' ? 60 : unit == 's' ? 1 : 0;
    if (scale == 0 || n > (std::int64_t{1} << 40)) return Fail("invalid duration \"" + std::string(text) + "\"");
    total += n * scale;
  }
  // Keeps EverySchedule moving forward: with an interval of zero, Next would return the same
  // second again.
  if (total < 1) return Fail("duration below one second: \"" + std::string(text) + "\"");
  return std::chrono::seconds(total);
}

}  // namespace

const Zone& LocalZone() {
  // Created once, on first use. Offsets are looked up on each call rather than stored, so a change
  // of TZ followed by tzset takes effect in existing schedules too.
  static const LocalTimeZone zone;
  return zone;
}

Expected<std::shared_ptr<const Schedule>> Parse(std::string_view expr, const Zone& zone) {
  expr = textx::TrimAscii(expr);
  // Handled before the table because it carries an argument. A bare "@every" lacks the space,
  // falls through to the lookup and is refused there.
  if (expr.starts_with("@every ")) {
    auto every = ParseDuration(expr.substr(7));
    if (!every) return std::unexpected(every.error());
    return std::make_shared<EverySchedule>(*every);
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDescriptors = {{
      {"@yearly", "0 0 0 1 1 *"},
      {"@annually", "0 0 0 1 1 *"},
      {"@monthly", "0 0 0 1 * *"},
      {"@weekly", "0 0 0 * * 0"},
      {"@daily", "0 0 0 * * *"},
      {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"},
  }};
  if (expr.starts_with("@")) {
    auto it = std::find_if(kDescriptors.begin(), kDescriptors.end(), [&](const auto& d) { return d.first == expr; });
    if (it == kDescriptors.end()) return Fail("unknown descriptor \"" + std::string(expr) + "\"");
    // From here a descriptor is parsed like any six-field expression.
    expr = it->second;
  }
  std::vector<std::string_view> fields;
  for (std::string_view f : Split(expr, ' ')) {
    // Drops the empty pieces that runs of spaces produce. Only spaces separate fields.
    if (!f.empty()) fields.push_back(f);
  }
  if (fields.size() != 6) {
    return Fail("expected 6 fields (second minute hour day-of-month month day-of-week), found " +
                std::to_string(fields.size()) + ": \"" + std::string(expr) + "\"");
  }
  auto s = std::make_shared<FieldSchedule>();
  s->zone = &zone;
  const std::array<std::pair<const Field*, std::uint64_t*>, 6> targets = {{{&kSecond, &s->seconds},
                                                                           {&kMinute, &s->minutes},
                                                                           {&kHour, &s->hours},
                                                                           {&kDayOfMonth, &s->daysOfMonth},
                                                                           {&kMonth, &s->months},
                                                                           {&kDayOfWeek, &s->daysOfWeek}}};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const bool dayField = i == 3 || i == 5;
    auto bits = ParseField(fields[i], *targets[i].first, dayField);
    if (!bits) return std::unexpected(bits.error());
    *targets[i].second = *bits;
  }
  // Moves Sunday written as 7 to bit 0, the value c_encoding gives it: "5-7" becomes 0, 5 and 6.
  if (s->daysOfWeek >> 7 & 1) s->daysOfWeek = (s->daysOfWeek | 1) & 0x7f;
  // Decided by the text, not the bits, so "1-31" counts as restricted although it selects every
  // day.
  s->anyDayOfMonth = fields[3] == "*" || fields[3] == "?";
  s->anyDayOfWeek = fields[5] == "*" || fields[5] == "?";
  return std::shared_ptr<const Schedule>(std::move(s));
}

}  // namespace zelk::cron
