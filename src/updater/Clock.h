#pragma once

#include <cstdint>

namespace plovet {

// Millisecond wall clock used by every timed loop of the updater.
int64_t get_absolute_time();
bool time_reached(int64_t start, int64_t ms);
// Sleeps (never spins) until time_reached(start of the call, ms) holds.
void wait_ms(int64_t ms);

// Pauses and windows are scaled by the test-only environment variable
// PLOVET_TEST_TIME_SCALE: a factor in (0, 1]; unset or anything else means 1,
// which keeps the shipped timings. Protocol time-outs are never scaled.
double timing_scale();
int64_t scaled_ms(int64_t ms);

}  // namespace plovet
