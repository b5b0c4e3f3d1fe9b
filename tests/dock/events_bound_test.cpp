// A dock that sends ever-new events for months must not grow the service: the keys
// that tell repeats apart are bounded, and recent repeats are still recognised.
#include "records_harness_test.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace {

using recordtest::Records;
using tavrel::EventLog;

std::string events(int from, int to) {
    std::string lines;
    for (int i = from; i < to; ++i) lines += "T tm=" + std::to_string(i) + " type=a port=1\r\n";
    return lines;
}

TEST(EventsBound, KeysStayBoundedAndRecentRepeatsAreStillOne) {
    Records s;
    std::size_t most = 0;
    for (int at = 0; at < 100000; at += 1000) {
        s.feed(events(at, at + 1000));
        s.events.takeNew();
        most = std::max(most, s.events.seen().size());
    }
    EXPECT_EQ(most, EventLog::kMaxSeenKeys);
    EXPECT_EQ(s.events.seen().count("99999/a/1"), 1u);
    EXPECT_EQ(s.events.seen().count("0/a/1"), 0u);

    // The dock repeats its recent events: none of them is new again.
    s.feed(events(99000, 100000));
    EXPECT_TRUE(s.events.takeNew().empty());
    EXPECT_EQ(s.events.recent().back().sinceBootSeconds, 99999);
}

}  // namespace
