// The time text of log lines, events and stored rows: UTC to the millisecond,
// whatever the local time zone.
#include "core/IsoTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using namespace std::chrono;
using tavrel::isoTime;

TEST(IsoTime, Texts) {
    const system_clock::time_point epoch{};
    struct Case {
        system_clock::time_point at;
        const char* text;
    };
    const Case cases[] = {
        {epoch, "1970-01-01T00:00:00.000Z"},
        {epoch + 7ms, "1970-01-01T00:00:00.007Z"},
        {epoch + 999us, "1970-01-01T00:00:00.000Z"},
        {epoch + 1700000000123ms, "2023-11-14T22:13:20.123Z"},
        {system_clock::from_time_t(1772352902) + 45ms, "2026-03-01T08:15:02.045Z"},
        // Before 1970 the time rounds down to the millisecond and second below.
        {epoch - 1ms, "1969-12-31T23:59:59.999Z"},
        {epoch - 1us, "1969-12-31T23:59:59.999Z"},
        {epoch - 1500ms, "1969-12-31T23:59:58.500Z"},
        {epoch - 1000ms, "1969-12-31T23:59:59.000Z"},
    };
    setenv("TZ", "Asia/Tokyo", 1);
    for (const auto& c : cases) EXPECT_EQ(isoTime(c.at), c.text) << c.text;
    unsetenv("TZ");
}
