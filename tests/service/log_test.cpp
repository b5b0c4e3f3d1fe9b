/*
 * Checks the log's line form on standard error, a timestamp, a level padded to five characters and
 * the text unchanged, which levels show with and without verbose, and that the time text is UTC
 * whatever TZ says.
 */
#include "service/core/Log.h"
#include "service/core/TimeText.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace {

// Captures what the log writes to standard error.
class CapturedLog {
public:
    // Swaps standard error's buffer for the string stream; the destructor puts the old one back.
    CapturedLog() : old(std::cerr.rdbuf(text.rdbuf())) {}
    ~CapturedLog() { std::cerr.rdbuf(old); }
    std::string str() const { return text.str(); }

private:
    std::ostringstream text;
    std::streambuf* old;
};

}  // namespace

// Debug stays hidden until verbose is set; a two-line warning is written as is, and an empty error
// still gives "ERROR " with its space.
TEST(Log, LineFormAndLevels) {
    tavrel::log::setVerbose(false);
    CapturedLog captured;
    tavrel::log::debug("hidden");
    tavrel::log::info("hello");
    tavrel::log::warn("two\nlines");
    tavrel::log::error("");
    tavrel::log::setVerbose(true);
    tavrel::log::debug("shown");
    tavrel::log::setVerbose(false);
    const std::string t = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";
    const std::regex expected(t + " INFO  hello\n" + t + " WARN  two\nlines\n" + t + " ERROR \n" + t +
                              " DEBUG shown\n");
    EXPECT_TRUE(std::regex_match(captured.str(), expected)) << captured.str();
}

TEST(Log, TimeText) {
    using namespace std::chrono;
    struct Case {
        long long ms;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {7, "1970-01-01T00:00:00.007Z"},
        {1700000000123, "2023-11-14T22:13:20.123Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {-1000, "1969-12-31T23:59:59.000Z"},
    };
    // Tokyo is nine hours from UTC, so any use of the local zone would shift every expected text;
    // -1 ms falls back to the previous second, .999.
    setenv("TZ", "Asia/Tokyo", 1);
    for (const auto& c : cases)
        EXPECT_EQ(tavrel::timeText(system_clock::time_point(milliseconds(c.ms))), c.text) << c.ms;
    unsetenv("TZ");
}
