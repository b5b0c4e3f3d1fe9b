#pragma once

#include <cstdint>
#include <ctime>

namespace plovet {

// Milliseconds on the monotonic clock, used by every timed loop of the updater: a wall
// clock stepped back by NTP at boot would stall every deadline for the size of the step.
int64_t get_absolute_time();
// The clock get_absolute_time() and wait_ms() read.
constexpr clockid_t kUpdaterClock = CLOCK_MONOTONIC;
bool time_reached(int64_t start, int64_t ms);
// Sleeps (never spins) until time_reached(start of the call, ms) holds.
void wait_ms(int64_t ms);

// Pauses and windows are scaled by the test-only environment variable
// PLOVET_TEST_TIME_SCALE: a factor in (0, 1]; unset or anything else means 1,
// which keeps the shipped timings. Protocol time-outs are never scaled.
double timing_scale();
int64_t scaled_ms(int64_t ms);

}  // namespace plovet
