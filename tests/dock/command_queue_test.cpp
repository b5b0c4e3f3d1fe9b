// The console queue on its own: which line written an answer that comes after its
// time-out belongs to, and what it ends.
#include "dock/Cli.h"
#include "dock/CommandQueue.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tavrel::CommandQueue;
using Lines = std::vector<std::string>;

// A queue whose port is a list of what it wrote, fed by hand; every received line is
// handed back as the session does with lines that are no stream record.
struct Bench {
    explicit Bench(std::chrono::milliseconds replyTimeout, std::chrono::milliseconds retryPause) {
        CommandQueue::Hooks hooks;
        hooks.linked = [] { return true; };
        hooks.write = [this](const std::string& bytes) { written.push_back(bytes); };
        hooks.held = [] { return false; };
        hooks.line = [this](const std::string& line) {
            const std::string trimmed = tavrel::cli::trim(line);
            if (!trimmed.empty()) queue->addReplyLine(trimmed);
        };
        hooks.listingPart = [](const std::string& line) {
            if (line == "settings_display") return CommandQueue::ListingPart::Head;
            return tavrel::cli::isSettingLine(line) ? CommandQueue::ListingPart::Entry
                                                    : CommandQueue::ListingPart::None;
        };
        hooks.strayListing = [this](const Lines& lines) { strays.push_back(lines); };
        queue = std::make_unique<CommandQueue>(io, "7", replyTimeout, retryPause, hooks);
    }

    void run(std::chrono::milliseconds time) {
        io.restart();
        io.run_for(time);
    }

    asio::io_context io;
    std::vector<std::string> written;
    // Listings no line here was owed.
    std::vector<Lines> strays;
    std::unique_ptr<CommandQueue> queue;
};

TEST(LateAnswers, AListingIsTakenOnlyWholeAndEndsNothingElse) {
    // "settings_display" gets no prompt in time and is given up on; "stream 1000" then goes
    // past the queue and owes its prompt. The listing that comes late is taken when it is
    // whole and ends only itself; anything else is the answer of the older line too, but
    // no listing: the stream's prompt is still owed, unless the stream's echo opened it.
    struct Case {
        const char* what;
        bool echoes;                // the dock was seen to echo before
        int retries;                // of "settings_display"
        std::string before;         // received before the time-out
        std::string after;          // received after it
        std::optional<Lines> took;  // what the listing's late handler took
        bool streamOwed;            // the stream's prompt is still waited for afterwards
    };
    const Case cases[] = {
        {"opened by its echo", true, 0, "", "settings_display\r\nsettings_set a 1\r\n>>",
         Lines{"settings_display", "settings_set a 1"}, true},
        {"without an echo", false, 0, "", "settings_set a 1\r\nsettings_set b 2\r\n>>",
         Lines{"settings_set a 1", "settings_set b 2"}, true},
        {"begun before the time-out", false, 0, "settings_set a 1\r\n", "settings_set b 2\r\n>>",
         Lines{"settings_set a 1", "settings_set b 2"}, true},
        {"begun before the time-out, after its echo", true, 0, "settings_display\r\nsettings_set a 1\r\n",
         "settings_set b 2\r\n>>", Lines{"settings_display", "settings_set a 1", "settings_set b 2"}, true},
        // The retry's time-out drops the line it cut: what is left is no whole listing.
        {"cut by a retry", false, 1, "settings_set a 1\r\nsettings_se", "t b 2\r\n>>", std::nullopt, true},
        // What is no listing answers the oldest line first: "settings_display" listed
        // nothing; the stream's prompt is still to come.
        {"no listing", false, 0, "", "*E 5\r\n>>", std::nullopt, true},
        {"a prompt alone", false, 0, "", ">>", std::nullopt, true},
        {"only the stream's answer", true, 0, "", "stream 1000\r\n>>", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench(100ms, 1h);
        if (c.echoes) {
            bench.queue->push({.text = "x"});
            bench.queue->pump();
            bench.queue->onData("x\r\n>>");
        }
        std::optional<Lines> took;
        bench.queue->push({.text = "settings_display",
                           .retries = c.retries,
                           .quiet = true,
                           .onLateListing = [&took](const Lines& lines) { took = lines; }});
        bench.queue->pump();
        bench.queue->onData(c.before);
        bench.run(150ms);
        ASSERT_FALSE(bench.queue->busy());
        bench.queue->expectPrompt("stream 1000");
        ASSERT_TRUE(bench.queue->awaitingPrompt());
        bench.queue->onData(c.after);
        EXPECT_EQ(took, c.took);
        EXPECT_EQ(bench.queue->awaitingPrompt(), c.streamOwed);
    }
}

}  // namespace
