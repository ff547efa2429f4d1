// The rate bound on records of one kind: one per interval, the next one
// written carrying the count of those left out.

#include "platform/logfmt/record_rate.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace platform::logfmt {
namespace {

using namespace std::chrono_literals;

TEST(RecordRate, WritesOnePerIntervalAndCountsThoseLeftOut) {
    RecordRate rate(1s);
    const auto t0 = RecordRate::Clock::time_point{} + 100s;
    struct Step {
        std::chrono::milliseconds at;
        std::optional<std::uint64_t> expected;
    };
    const Step steps[] = {
        {0ms, 0},              // the first is written
        {1ms, std::nullopt},   // within the interval: left out
        {500ms, std::nullopt},
        {999ms, std::nullopt},
        {1000ms, 3},           // the interval has passed: written, three left out
        {1500ms, std::nullopt},
        {5000ms, 1},
        {9000ms, 0},           // none left out since
    };
    for (const auto& step : steps) {
        EXPECT_EQ(rate.admit(t0 + step.at), step.expected) << "at " << step.at.count() << " ms";
    }
}

}  // namespace
}  // namespace platform::logfmt
