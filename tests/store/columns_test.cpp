// Stored times read back from their text, including inputs the fuzzer found.
#include "store/Columns.h"

#include <gtest/gtest.h>

using namespace std::chrono;

TEST(Timestamp, ReadsWholeSecondsAndRefusesWhatTheClockCannotHold) {
    struct Case {
        const char* text;
        std::optional<int64_t> seconds;  // since the epoch; nullopt: refused
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00.000Z", 0},
        {"2026-12-14T20:41:23.123Z", 1797280883},
        {"2000-02-29T12:00:00Z", 951825600},
        {"1969-12-31T23:59:59Z", -1},
        {"2026-13-01T00:00:00Z", 1798761600},  // month 13 carries over into January
        {"not a time", std::nullopt},
        {"2026-12-14", std::nullopt},
        // Beyond the range of a nanosecond clock: no undefined arithmetic, just no time.
        {"9999-12-31T23:59:59Z", std::nullopt},
        {"-999-01-01T00:00:00Z", std::nullopt},
        {"2263-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = tavrel::store::columns::parseTimestamp(c.text);
        ASSERT_EQ(parsed.has_value(), c.seconds.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(duration_cast<seconds>(parsed->time_since_epoch()).count(), *c.seconds) << c.text;
        }
    }
}
