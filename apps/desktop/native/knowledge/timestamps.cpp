/*
 * Formats clock instants as UTC text and checks timestamps that come in as text. Both formatters
 * share to_civil, which splits an instant into calendar and clock fields. The checking side is
 * layered: is_rfc3339_date_time accepts the general grammar by fixed positions, and
 * validate_timestamp then narrows that to whole seconds with a capital "Z".
 */
#include "knowledge/timestamps.hpp"

#include <fmt/format.h>

namespace tavo::knowledge::markdown {
namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil to_civil(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  // Floor, not truncation: half a second before the epoch is -0.5 s and must become -1, giving
  // 23:59:59 of the day before. Truncation would give 0, which is already 1970.
  const auto secs = floor<seconds>(instant);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()), static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count())};
}

// Reads exactly n digits, with no sign or space. On failure value may be unset or hold a partial
// number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// The month must be 1 to 12, because it indexes the table. 2000 is a leap year by the 400 rule,
// 1900 is not.
unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string format_utc_timestamp(std::chrono::system_clock::time_point instant) {
  const Civil c = to_civil(instant);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string format_path_timestamp(std::chrono::system_clock::time_point instant) {
  const Civil c = to_civil(instant);
  return fmt::format("{:04}-{:02}-{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// full-date "T" partial-time time-offset (RFC 3339 section 5.6; "T" and "Z" in either case).
bool is_rfc3339_date_time(std::string_view s) {
  unsigned year, month, day, hour, minute, second;
  // The length test comes before the fixed positions up to 18 are indexed.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return false;
  }
  // The month range is tested first, so days_in_month is not reached with a bad index. Second 60
  // admits leap seconds, at any hour and date.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  // The fixed part, such as "2024-05-06T07:08:09", is 19 characters long.
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t first = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == first) return false;
  }
  if (pos == s.size()) return false;
  if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  unsigned off_hour, off_minute;
  // An offset such as "+05:30" must be the last six characters; testing that first keeps s[pos +
  // 3] in range.
  return pos + 6 == s.size() && digits(s, pos + 1, 2, off_hour) && s[pos + 3] == ':' &&
         digits(s, pos + 4, 2, off_minute) && off_hour <= 23 && off_minute <= 59;
}

std::expected<void, KnowledgeModelError> validate_timestamp(std::string_view value, std::string_view field) {
  if (!is_rfc3339_date_time(value)) {
    return std::unexpected(KnowledgeModelError::make(std::string(field), "Invalid timestamp"));
  }
  // A lower-case "z" passes the grammar above but is refused here.
  if (!value.ends_with('Z') || value.find('.') != std::string_view::npos) {
    return std::unexpected(KnowledgeModelError::make(std::string(field), "Timestamp must be UTC seconds precision"));
  }
  return {};
}

}  // namespace tavo::knowledge::markdown
