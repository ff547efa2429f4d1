/*
 * Checks that a UTC time is written with only as many fraction digits as it needs, from none to
 * nine, including at the epoch and on a leap day.
 */
#include "platform/logfmt/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono;

// A date stands for its midnight in UTC, so the parts simply add up.
sys_time<nanoseconds> at(year_month_day date, hours h, minutes m, seconds s, nanoseconds fraction) {
    return sys_days{date} + h + m + s + fraction;
}

TEST(Timestamp, TrimsTheFraction) {
    const year_month_day day = 2021y / March / 4;
    const std::pair<sys_time<nanoseconds>, std::string> cases[] = {
        {at(day, 5h, 6min, 7s, 123456789ns), "2021-03-04T05:06:07.123456789Z"},
        {at(day, 5h, 6min, 7s, 500ms), "2021-03-04T05:06:07.5Z"},
        {at(day, 5h, 6min, 7s, 123ms), "2021-03-04T05:06:07.123Z"},
        {at(day, 5h, 6min, 7s, 0ns), "2021-03-04T05:06:07Z"},
        {at(day, 5h, 6min, 7s, 1ns), "2021-03-04T05:06:07.000000001Z"},
        {at(day, 5h, 6min, 7s, 10us), "2021-03-04T05:06:07.00001Z"},
        {at(1970y / January / 1, 0h, 0min, 0s, 0ns), "1970-01-01T00:00:00Z"},
        {at(2024y / February / 29, 23h, 59min, 59s, 999999999ns), "2024-02-29T23:59:59.999999999Z"},
    };
    for (const auto& [time, expected] : cases) {
        // The nine-digit rows need a system clock that counts nanoseconds; with coarser ticks this
        // cast would cut their last digits.
        EXPECT_EQ(platform::logfmt::formatTimestamp(time_point_cast<system_clock::duration>(time)), expected);
    }
}

}  // namespace
