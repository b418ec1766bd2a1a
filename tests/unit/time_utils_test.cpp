/*
 * Checks the UTC text conversions and the duration text against fixed expectations: FormatUtcTime
 * on known instants, ParseUtcTime as its inverse with the epoch as its fallback for text that does
 * not match, and FormatDuration's hour, minute and second marks.
 */
#include "core/time_utils.h"

#include <gtest/gtest.h>

namespace duskmere::core {
namespace {

// One second is 10,000,000 ticks here, so each tick is 100 nanoseconds; for example, 5 seconds
// gives Ticks{50'000'000}.
TimePoint FromSeconds(std::int64_t seconds) { return TimePoint{Ticks{seconds * 10'000'000}}; }

TEST(FormatUtcTime, FormatsKnownInstants) {
    EXPECT_EQ(FormatUtcTime(TimePoint{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(FormatUtcTime(FromSeconds(1796461623)), "2026-12-05T09:07:03Z");
    // The fraction of a second is cut off, not rounded.
    EXPECT_EQ(FormatUtcTime(FromSeconds(1796461623) + Ticks{9'999'999}), "2026-12-05T09:07:03Z");
}

TEST(ParseUtcTime, InvertsFormat) {
    for (std::int64_t seconds : {std::int64_t{0}, std::int64_t{951782400}, std::int64_t{1796461623},
                                 std::int64_t{4102444799}}) {
        const TimePoint time = FromSeconds(seconds);
        // Only whole seconds are used, because formatting drops the fraction and the round trip
        // must give back the exact instant.
        EXPECT_EQ(ParseUtcTime(FormatUtcTime(time)), time) << seconds;
    }
}

TEST(ParseUtcTime, TextThatDoesNotMatchGivesTheEpoch) {
    // Each text lacks part of the full date, time and "Z" form, or adds text after it, so neither
    // partial nor loose matches are accepted.
    for (const char* text : {"", "yesterday", "2026-12-05", "2026-12-05T09:07:03", "2026-12-05T09:07:03Zjunk"})
        EXPECT_EQ(ParseUtcTime(text), TimePoint{}) << text;
}

TEST(FormatDuration, UsesTurkishMarks) {
    struct Case {
        std::int64_t seconds;
        const char* expected;
    };
    // The marks are "s" for hours, "d" for minutes and "sn" for seconds. Hours are not folded into
    // days, and zero lower units are still printed once a higher one appears: 90061 = 25*3600 + 60
    // + 1 gives "25s 1d 1sn", and 3600 gives "1s 0d 0sn".
    const Case cases[] = {{0, "0sn"},        {45, "45sn"},       {60, "1d 0sn"},
                          {125, "2d 5sn"},   {3600, "1s 0d 0sn"}, {3605, "1s 0d 5sn"},
                          {90061, "25s 1d 1sn"}};
    for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.expected) << c.seconds;
}

}  // namespace
}  // namespace duskmere::core
