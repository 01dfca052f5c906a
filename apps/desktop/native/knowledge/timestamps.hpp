// Knowledge times: record time "2024-05-06T07:08:09Z" and path time "2024-05-06T070809Z".
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "knowledge/knowledge_error.hpp"

namespace tavo::knowledge::markdown {

// UTC, whole seconds (the fraction is dropped), "Z".
std::string format_utc_timestamp(std::chrono::system_clock::time_point instant);
// UTC as "%Y-%m-%dT%H%M%SZ".
std::string format_path_timestamp(std::chrono::system_clock::time_point instant);

// Any RFC 3339 date-time (offsets and fractions included).
bool is_rfc3339_date_time(std::string_view value);

// "Invalid timestamp", or "Timestamp must be UTC seconds precision" for a valid
// date-time that does not end in "Z" or holds a ".".
std::expected<void, KnowledgeModelError> validate_timestamp(std::string_view value, std::string_view field);

}  // namespace tavo::knowledge::markdown
