/*
 * Pins down the exact text of both timestamp formats and the error that each kind of bad timestamp
 * gives. The validation cases run through one table, where a null message stands for acceptance.
 */
#include "knowledge/timestamps.hpp"

#include <gtest/gtest.h>

namespace tavo::knowledge::markdown {
namespace {

using namespace std::chrono;

TEST(Timestamps, FormatsUtcWholeSeconds) {
  // The 999 ms would show up as second 10 if the formatter rounded instead of dropping the
  // fraction.
  const sys_time<milliseconds> instant = sys_days{year{2024} / 5 / 6} + 7h + 8min + 9s + 999ms;
  EXPECT_EQ(format_utc_timestamp(instant), "2024-05-06T07:08:09Z");
  EXPECT_EQ(format_path_timestamp(instant), "2024-05-06T070809Z");
  // Before the epoch the fraction is still dropped towards the earlier second.
  const sys_time<milliseconds> early = sys_days{year{1969} / 12 / 31} + 23h + 59min + 59s + 500ms;
  EXPECT_EQ(format_utc_timestamp(early), "1969-12-31T23:59:59Z");
}

TEST(Timestamps, ValidateTimestamp) {
  const char* precision = "Timestamp must be UTC seconds precision";
  // The middle group is valid RFC 3339 but not in the stored form, so it must give the precision
  // message. The last group fails the grammar or the calendar: 2023 has no 29 February, and
  // "+0000" lacks its colon.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-06T07:08:09Z", nullptr},
      {"2024-02-29T00:00:00Z", nullptr},
      {"2016-12-31T23:59:60Z", nullptr},
      {"2024-05-06T07:08:09.5Z", precision},
      {"2024-05-06T07:08:09+00:00", precision},
      {"2024-05-06T07:08:09-05:30", precision},
      {"2024-05-06T07:08:09z", precision},
      {"yesterday", "Invalid timestamp"},
      {"", "Invalid timestamp"},
      {" 2024-05-06T07:08:09Z", "Invalid timestamp"},
      {"2024-05-06 07:08:09Z", "Invalid timestamp"},
      {"2023-02-29T00:00:00Z", "Invalid timestamp"},
      {"2024-05-06T24:00:00Z", "Invalid timestamp"},
      {"2024-05-06T07:08:09", "Invalid timestamp"},
      {"2024-05-06T07:08:09.Z", "Invalid timestamp"},
      {"2024-05-06T07:08:09+0000", "Invalid timestamp"},
  };
  for (const auto& [value, message] : cases) {
    auto result = validate_timestamp(value, "created_at");
    if (!message) {
      EXPECT_TRUE(result.has_value()) << value;
    } else {
      // ASSERT leaves the test at once, so error() is not read from a result that holds a value.
      ASSERT_FALSE(result.has_value()) << value;
      EXPECT_EQ(result.error(), KnowledgeModelError::make("created_at", message)) << value;
    }
  }
}

}  // namespace
}  // namespace tavo::knowledge::markdown
