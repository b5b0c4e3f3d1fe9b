/*
 * Checks that LogThrottle admits the first call, then one per 10 s after the last admitted call,
 * and that each admitted call returns how many calls were held back since the previous one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "api/LogThrottle.h"

namespace {

TEST(LogThrottle, FirstThenOncePerInterval) {
    using namespace std::chrono_literals;
    tavrel::api::LogThrottle throttle(10s);
    // Starts an hour past the clock's zero, and each step is an offset from there.
    const auto t0 = tavrel::api::LogThrottle::Clock::time_point{} + 1h;
    struct Step {
        std::chrono::milliseconds at;
        std::optional<std::uint64_t> expected;
    };
    // At 10000 ms the three held calls (100, 200, 9999 ms) give 3, and the one at 10100 ms gives
    // the 1 at 60000 ms.
    const Step steps[] = {
        {0ms, 0},     {100ms, std::nullopt},   {200ms, std::nullopt}, {9999ms, std::nullopt},
        {10000ms, 3}, {10100ms, std::nullopt}, {60000ms, 1},          {60001ms, std::nullopt},
    };
    for (const auto& step : steps) EXPECT_EQ(throttle.admit(t0 + step.at), step.expected) << step.at.count();
}

}  // namespace
