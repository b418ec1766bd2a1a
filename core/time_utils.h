#pragma once
// Time points in 100-nanosecond ticks since 1970 and their UTC texts ("%Y-%m-%dT%H:%M:%SZ").

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace duskmere::core {

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Ticks>;

TimePoint Now();

// "%Y-%m-%dT%H:%M:%SZ" in UTC; the fraction of a second is cut off (toward zero).
std::string FormatUtcTime(TimePoint time);

// The inverse of FormatUtcTime. A text that does not match the pattern gives the epoch.
TimePoint ParseUtcTime(std::string_view text);

// Uptime text with the Turkish marks: 45 -> "45sn", 125 -> "2d 5sn", 3605 -> "1s 0d 5sn".
std::string FormatDuration(std::int64_t seconds);

}  // namespace duskmere::core
