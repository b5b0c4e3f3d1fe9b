/*
 * Millisecond timing for the updater, all on one monotonic clock. Deadlines are a start plus a
 * span compared against get_absolute_time, wait_ms sleeps to an absolute instant on that clock,
 * and scaled_ms applies the test factor read once per process.
 */
#include "Clock.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

namespace plovet {

int64_t get_absolute_time() {
    timespec ts{};
    clock_gettime(kUpdaterClock, &ts);
    // Nanoseconds below a millisecond are dropped: 5 s plus 2,999,999 ns gives 5002.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool time_reached(int64_t start, int64_t ms) { return get_absolute_time() >= start + ms; }

void wait_ms(int64_t ms) {
    const int64_t target = get_absolute_time() + (ms > 0 ? ms : 0);
    // Sleep to the start of the target millisecond on the same clock the loops read.
    timespec until{};
    until.tv_sec = static_cast<time_t>(target / 1000);
    until.tv_nsec = static_cast<long>((target % 1000) * 1000000);
    while (get_absolute_time() < target) {
        // Sleeping to an absolute instant means a sleep cut short by a signal resumes toward the
        // same target instead of starting over; any other error ends the wait early.
        int rc = clock_nanosleep(kUpdaterClock, TIMER_ABSTIME, &until, nullptr);
        if (rc != 0 && rc != EINTR) break;
    }
}

double timing_scale() {
    // The variable is read once; later changes to the environment have no effect.
    static const double scale = [] {
        const char* text = std::getenv("PLOVET_TEST_TIME_SCALE");
        if (!text || !*text) return 1.0;
        char* end = nullptr;
        double value = std::strtod(text, &end);
        if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0.0 || value > 1.0) return 1.0;
        return value;
    }();
    return scale;
}

int64_t scaled_ms(int64_t ms) {
    const double scale = timing_scale();
    if (scale >= 1.0 || ms <= 0) return ms;
    int64_t value = std::llround(static_cast<double>(ms) * scale);
    // A positive pause never becomes zero: 3 ms at scale 0.1 rounds to 0 and is raised to 1.
    return value < 1 ? 1 : value;
}

}  // namespace plovet
