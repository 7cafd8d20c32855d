#pragma once

#include <chrono>
#include <string>

namespace drukvink {

// UTC in RFC 3339 form with exactly three fractional digits, cut (never rounded) after the
// millisecond, and "Z": 2024-03-05T14:07:09.042Z. Always 24 characters for years 0..9999.
[[nodiscard]] std::string format_utc_millis(std::chrono::system_clock::time_point when);

}  // namespace drukvink
