/*
 * Converts system_clock time points to epoch milliseconds, clamped at both ends, and to UTC text
 * with whole seconds.
 */
#include "common/time.hpp"

#include <ctime>
#include <fmt/core.h>
#include <limits>

namespace tavo {

int64_t to_unix_ms(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto since = tp.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs).count();
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t s = secs.count();
  // Up to 999 ms is added after the multiplication, so the bound reserves that room and the sum
  // below cannot overflow.
  if (s > (max - 999) / 1000) return max;
  // Division drops the rest: 1.2345 s gives 1 * 1000 + 234'500'000 / 1'000'000 = 1234.
  return s * 1000 + nanos / 1'000'000;
}

int64_t now_unix_ms() { return to_unix_ms(std::chrono::system_clock::now()); }

std::string rfc3339_utc(std::chrono::system_clock::time_point tp) {
  const std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tavo
