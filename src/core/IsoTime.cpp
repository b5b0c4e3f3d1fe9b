/*
 * Formats a system-clock time as UTC text. It splits the time into whole seconds and milliseconds,
 * has gmtime_r and strftime write the date and time, then appends the milliseconds and Z.
 */
#include "core/IsoTime.h"

#include <cstdio>
#include <ctime>

namespace tavrel {

std::string isoTime(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(when.time_since_epoch()).count();
    // Floor division: -1 ms is 23:59:59.999 of the day before, not 00:00:00.-01.
    long long seconds = ms / 1000;
    long long millis = ms % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char buffer[32] = {0};
    // A second count that gmtime_r cannot convert gives the epoch's text instead of a partial one.
    if (gmtime_r(&t, &parts) == nullptr) return "1970-01-01T00:00:00.000Z";
    const std::size_t used = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(buffer + used, sizeof buffer - used, ".%03dZ", static_cast<int>(millis));
    return buffer;
}

}  // namespace tavrel
