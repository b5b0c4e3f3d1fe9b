// Dock events: deduplication, wall-clock times and the 200 cap.
#include "records_harness_test.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using recordtest::asJson;
using recordtest::Records;
using recordtest::Streaming;

// Reads text shaped "YYYY-MM-DDTHH:MM:SS.mmmZ" into a system_clock time point; the test fails,
// showing the text, unless all seven fields are read.
system_clock::time_point parseIso(const std::string& text) {
    std::tm parts{};
    int ms = 0;
    EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                          &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms),
              7)
        << text;
    // std::tm counts years from 1900 and months from zero, so the parsed fields are shifted to
    // match before conversion.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // timegm reads the fields as UTC and yields whole seconds, so the milliseconds are added
    // afterwards.
    return system_clock::from_time_t(timegm(&parts)) + milliseconds(ms);
}

TEST(Events, RepeatsAreRecordedOnce) {
    Records s;
    // Keys are "tm/type/port", so the same line twice in one read, and again in the next read,
    // gives a single key.
    s.feed("T tm=5121 type=a port=3\r\nT tm=5121 type=a port=3\r\n");
    s.feed("T tm=5121 type=a port=3\r\nT tm=5121 type=a port=4\r\n");
    // A missing port and a port that is not a number both key as port 0, so these three lines make
    // the single key "7/b/0".
    s.feed("T tm=7 type=b\r\nT tm=7 type=b port=x\r\nT tm=7 type=b port=0\r\n");
    EXPECT_EQ(s.events.seen(), (std::set<std::string>{"5121/a/3", "5121/a/4", "7/b/0"}));
    const auto taken = asJson(s.events.takeNew());
    ASSERT_EQ(taken.size(), 3u);
    // No uptime record has arrived yet, so no wall-clock time can be derived and "at" is null.
    EXPECT_EQ(taken[0], (nlohmann::json{{"type", "a"}, {"port", 3}, {"sinceBootSeconds", 5121}, {"at", nullptr}}));
    EXPECT_EQ(taken[2]["port"], 0);
    // takeNew drains what it returned: a second call with nothing fed between is empty.
    EXPECT_TRUE(asJson(s.events.takeNew()).empty());
    // Once seen, always seen in this session.
    s.feed("T tm=5121 type=a port=3\r\n");
    EXPECT_TRUE(asJson(s.events.takeNew()).empty());
    // Draining the new list leaves all() untouched: it still holds the three recorded events.
    EXPECT_EQ(s.events.all().size(), 3u);
}

TEST(Events, IncompleteRecordsAreIgnored) {
    Records s;
    // The lines lack tm, have a non-integer tm, an empty type, no type, or a fractional tm; none
    // of them yields an event or a key.
    s.feed("T type=a\r\nT tm=x type=a\r\nT tm=7 type=\r\nT tm=7\r\nT tm=1.5 type=a\r\n");
    EXPECT_TRUE(s.events.seen().empty());
    EXPECT_TRUE(s.events.all().empty());
    // Even with nothing recorded, all() is a JSON array rather than null.
    EXPECT_TRUE(s.events.all().is_array());
}

TEST(Events, WallClockTimeFromTheDocksUptime) {
    Records s;
    s.feed("B uptime=5181\r\n");
    const auto before = system_clock::now();
    // With uptime 5181, an event at tm 5121 happened 60 s ago. The lower bound is floored to
    // milliseconds because "at" carries only milliseconds.
    s.feed("T tm=5121 type=a port=3\r\n");
    const auto after = system_clock::now();
    const auto event = asJson(s.events.takeNew()).at(0);
    ASSERT_TRUE(event["at"].is_string());
    const auto at = parseIso(event["at"]);
    EXPECT_GE(at, floor<milliseconds>(before - 60s));
    EXPECT_LE(at, after - 60s);

    // An event from the dock's future is fine too.
    s.feed("T tm=5191 type=b\r\n");
    // tm 5191 is 10 s past the last uptime of 5181, so its time lies after the feed.
    const auto later = parseIso(asJson(s.events.takeNew()).at(0)["at"]);
    EXPECT_GE(later, floor<milliseconds>(before + 10s));
}

TEST(Events, TimesThatDoNotFitTheClockGiveNoAt) {
    const std::string huge = std::to_string(std::numeric_limits<int64_t>::max());
    const std::string tiny = std::to_string(std::numeric_limits<int64_t>::min());
    struct Case {
        std::string uptime;
        std::string tm;
        bool hasAt;
    };
    // "at" is derived from now minus (uptime − tm). Each step can overflow: the int64 difference,
    // its conversion to microseconds, or the clock's range. Any overflow gives no "at", but
    // sinceBootSeconds always keeps tm.
    const Case cases[] = {
        {huge, tiny, false},  // the difference overflows
        {tiny, huge, false},
        {huge, "0", false},  // seconds overflow as microseconds
        {"0", huge, false},
        {"1000000000000", "0", false},  // fits in microseconds, not in the clock
        {"0", "1000000000000", false},
        {"3000000000", "0", true},  // about 95 years ago
        {huge, huge, true},         // no difference at all
    };
    for (const auto& c : cases) {
        Records s;
        s.feed("B uptime=" + c.uptime + "\r\nT tm=" + c.tm + " type=a\r\n");
        const auto events = asJson(s.events.takeNew());
        ASSERT_EQ(events.size(), 1u) << c.uptime << " " << c.tm;
        EXPECT_EQ(events[0]["at"].is_string(), c.hasAt) << c.uptime << " " << c.tm << events[0];
        EXPECT_EQ(events[0]["sinceBootSeconds"].get<int64_t>(), std::stoll(c.tm));
    }
}

TEST(Events, BothListsKeepTheLatestTwoHundred) {
    Records s;
    std::string burst;
    for (int i = 1; i <= 300; ++i) burst += "T tm=" + std::to_string(i) + " type=a\r\n";
    s.feed(burst);
    const auto taken = asJson(s.events.takeNew());
    // Of 300 new events only the latest 200 (tm 101 to 300) stay in the new list.
    ASSERT_EQ(taken.size(), 200u);
    EXPECT_EQ(taken.front()["sinceBootSeconds"], 101);
    EXPECT_EQ(taken.back()["sinceBootSeconds"], 300);
    EXPECT_TRUE(asJson(s.events.takeNew()).empty());
    const auto kept = s.events.all();
    ASSERT_EQ(kept.size(), 200u);
    EXPECT_EQ(kept.front()["sinceBootSeconds"], 101);
    // Keys are bounded separately: all 300 are kept, so older events are still recognised as
    // repeats.
    EXPECT_EQ(s.events.seen().size(), 300u);

    s.feed("T tm=301 type=a\r\n");
    EXPECT_EQ(asJson(s.events.takeNew()).size(), 1u);
    EXPECT_EQ(s.events.all().size(), 200u);
    // The 301st event pushes tm 101 out of all(), which stays at 200 entries.
    EXPECT_EQ(s.events.all().front()["sinceBootSeconds"], 102);
}

// A dock that restarts without leaving USB counts its time afresh: an event of the new
// boot may carry the time, type and port of one of the earlier boot.
TEST(Events, ADockThatStartedAgainReportsNewEvents) {
    struct Case {
        const char* what;
        std::string between;  // board records after the first event
        bool fresh;           // the same key is a new event afterwards
    };
    // The first event comes at uptime 25. Only an uptime below 25 counts as a restart and forgets
    // the keys; records without a usable uptime change nothing.
    const Case cases[] = {
        {"the uptime goes back", "B uptime=5\r\nB uptime=22\r\n", true},
        {"the uptime runs on", "B uptime=26\r\nB uptime=40\r\n", false},
        {"the uptime stands still", "B uptime=25\r\n", false},
        {"no uptime in between", "B uptime=x\r\nB\r\nB uptime=30\r\n", false},
    };
    const std::string repeated = "T tm=20 type=attach port=3\r\nT tm=21 type=attach port=4\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Streaming s;
        s.feed("B uptime=25\r\nT tm=20 type=attach port=3\r\n");
        ASSERT_EQ(s.session.takeNewEvents().size(), 1u);
        s.feed(c.between + repeated);
        const auto taken = s.session.takeNewEvents();
        // The port 4 event is always new; the port 3 event is new again only after a restart.
        ASSERT_EQ(taken.size(), c.fresh ? 2u : 1u);
        EXPECT_EQ(taken.back().port, 4);
        if (c.fresh) {
            EXPECT_EQ(taken.front().sinceBootSeconds, 20);
            EXPECT_EQ(taken.front().port, 3);
        }
        // The dock repeats them on every interval: each is one event all the same.
        s.feed("B uptime=45\r\n" + repeated + repeated);
        EXPECT_TRUE(s.session.takeNewEvents().empty());
        // After a restart the list holds the old port 3 event, the new one and port 4; otherwise
        // only the first two.
        EXPECT_EQ(s.session.events().size(), c.fresh ? 3u : 2u);
    }
}

TEST(Events, StopKeepsTheEvents) {
    Streaming s;
    s.feed("T tm=1 type=a\r\n");
    s.session.stop();
    // stop() keeps both the recorded events and those not yet taken.
    EXPECT_EQ(s.session.events().size(), 1u);
    EXPECT_EQ(s.session.takeNewEvents().size(), 1u);
}

}  // namespace
