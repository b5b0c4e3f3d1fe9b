// The console queue on its own: which line written an answer that comes after its
// time-out belongs to, and what it ends.
#include "dock/Cli.h"
#include "dock/CommandQueue.h"
#include "dock/DockSession.h"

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
        hooks.listingPart = &tavrel::DockSession::listingPart;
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
        bool echoes;                // an earlier command was answered with its echo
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
        EXPECT_EQ(bench.strays, std::vector<Lines>{});
    }
}

TEST(WhoseAnswer, EachAnswerGoesToTheLineTheDockGaveItFor) {
    // Commands queued in order ("D" ones are "settings_display"), then a script: "~" runs
    // out the time-out of the command in flight, anything else is what the dock sends.
    // The dock answers in order; what each handler got, in the order it got it, tells
    // whose each answer was taken for.
    const std::string listing = "settings_set x 1\r\nsettings_set y 2\r\n>>";
    const std::string listed = "settings_set x 1/settings_set y 2";
    struct Case {
        const char* what;
        std::vector<std::string> commands;
        std::vector<std::string> script;
        std::vector<std::string> got;  // "<command>: <lines joined by '/'>"; "late" for a late listing
        std::vector<std::string> strays{};
        bool inStep = true;
    };
    const Case cases[] = {
        {"a listing that comes late while another command waits is the listing command's",
         {"D1", "a"},
         {"~", listing, "A\r\n>>"},
         {"D1 late: " + listed, "a: A"}},
        {"of two listing commands owed, the older takes the first listing",
         {"D1", "D2"},
         {"~", listing, "settings_set x 2\r\nsettings_set y 2\r\n>>"},
         {"D1 late: " + listed, "D2: settings_set x 2/settings_set y 2"}},
        {"a listing command leaves another answer to the line before it",
         {"a", "D1"},
         {"~", "A\r\n>>", listing},
         {"D1: " + listed}},
        {"a lone setting line after a write given up on is the write's",
         {"settings_set x 1", "D1"},
         {"~", "settings_set x 1\r\n>>", listing},
         {"D1: " + listed}},
        {"a lone setting line with nothing owed before it is the listing",
         {"D1"},
         {"settings_set x 1\r\n>>"},
         {"D1: settings_set x 1"}},
        {"a listing nobody is owed is still told, and the queue is out of step",
         {"a"},
         {"settings_display\r\nsettings_set x 1\r\n>>", "A\r\n>>"},
         {"a: A"},
         {"settings_display/settings_set x 1"},
         false},
        // "b" took "a"'s late answer or its own: after one more answer, one of them may
        // still be owed, so a lone setting line is not taken for the listing.
        {"an answer taken without its echo leaves one line owed",
         {"a", "b", "D1"},
         {"~", "A\r\n>>", "B\r\n>>", "settings_set x 1\r\n>>", listing},
         {"b: A", "D1: " + listed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench(1h, 1h);
        // The first line of all answered in time: the queue is in step with the dock.
        bench.queue->push({.text = "x"});
        bench.queue->pump();
        bench.queue->onData("x\r\n>>");
        std::vector<std::string> got;
        const auto joined = [](const Lines& lines) {
            std::string text;
            for (const auto& line : lines) text += (text.empty() ? "" : "/") + line;
            return text;
        };
        for (const auto& name : c.commands) {
            CommandQueue::Command command;
            command.text = name[0] == 'D' ? "settings_display" : name;
            command.quiet = true;
            command.onReply = [&got, name, joined](const Lines& lines) { got.push_back(name + ": " + joined(lines)); };
            if (name[0] == 'D')
                command.onLateListing = [&got, name, joined](const Lines& lines) {
                    got.push_back(name + " late: " + joined(lines));
                };
            bench.queue->push(std::move(command));
        }
        bench.queue->pump();
        for (const auto& step : c.script) {
            if (step == "~") {
                bench.queue->onTimeout();
            } else {
                bench.queue->onData(step);
            }
        }
        EXPECT_EQ(got, c.got);
        std::vector<std::string> strays;
        for (const auto& lines : bench.strays) strays.push_back(joined(lines));
        EXPECT_EQ(strays, c.strays);
        EXPECT_EQ(bench.queue->inStep(), c.inStep);
        EXPECT_FALSE(bench.queue->busy());
    }
}

}  // namespace
