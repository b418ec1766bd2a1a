/*
 * Converts between the 100-nanosecond TimePoint, its UTC text in whole seconds and a short uptime
 * text. FormatUtcTime and ParseUtcTime use the same pattern, so a text holding whole seconds
 * survives a round trip unchanged.
 */
#include "core/time_utils.h"

#include <ctime>
#include <cstdio>

namespace duskmere::core {

namespace {
// Must match the ratio of Ticks, which also counts ten million ticks per second.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
}

TimePoint Now() { return std::chrono::time_point_cast<Ticks>(std::chrono::system_clock::now()); }

std::string FormatUtcTime(TimePoint time) {
    // Integer division truncates toward zero, as the stored texts expect.
    const std::time_t seconds = static_cast<std::time_t>(time.time_since_epoch().count() / kTicksPerSecond);
    std::tm fields{};
    // A time that gmtime_r cannot convert gives an empty text.
    if (gmtime_r(&seconds, &fields) == nullptr) return {};
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return std::string(text, length);
}

TimePoint ParseUtcTime(std::string_view text) {
    std::tm fields{};
    const std::string copy(text);
    const char* end = strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%SZ", &fields);
    // Anything that is not exactly one time text gives the epoch rather than a half-read value.
    if (end == nullptr || *end != '\0') return TimePoint{};
    // timegm reads the fields as UTC, the counterpart of gmtime_r in FormatUtcTime.
    const std::time_t seconds = timegm(&fields);
    return TimePoint{Ticks{static_cast<std::int64_t>(seconds) * kTicksPerSecond}};
}

std::string FormatDuration(std::int64_t seconds) {
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = (seconds - 3600 * hours) / 60;
    // The remainder after whole minutes: 3725 seconds gives 1 hour, (3725 - 3600) / 60 = 2 minutes
    // and 5 seconds, so "1s 2d 5sn".
    const std::int64_t rest = seconds - 60 * (seconds / 60);
    std::string text;
    if (hours > 0) text += std::to_string(hours) + "s ";
    if (minutes > 0 || hours > 0) text += std::to_string(minutes) + "d ";
    text += std::to_string(rest) + "sn";
    return text;
}

}  // namespace duskmere::core
