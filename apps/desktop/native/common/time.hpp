#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace tavo {

// Whole milliseconds since the Unix epoch: 0 before the epoch, clamped to the largest int64.
int64_t to_unix_ms(std::chrono::system_clock::time_point tp);
int64_t now_unix_ms();

// UTC RFC 3339 with whole seconds and "Z", for example "2026-01-02T03:04:05Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point tp);

}  // namespace tavo
