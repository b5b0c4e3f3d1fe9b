// The console's framing reads the same bytes the same way however the reads are
// split: whole, cut at every point, or one byte at a time.
#include "dock/DockSession.h"
#include "dock/SerialLink.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tavrel::DockSession;
using Lines = std::vector<std::string>;

// Everything a feed can be seen to change: replies handed to the handlers in order, the last
// uptime, whether the dock named itself, whether a command still waits for its prompt, and the
// time-out count. The defaulted == compares a whole case in one check.
struct Outcome {
    std::vector<Lines> replies;
    std::optional<int64_t> uptime;
    bool named = false;
    bool busy = false;
    int32_t timeouts = 0;

    bool operator==(const Outcome&) const = default;
};

// Printed by gtest when a case fails, so the differing field can be seen.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "replies:";
    for (const auto& reply : o.replies) {
        out << " [";
        for (const auto& line : reply) out << "'" << line << "'";
        out << "]";
    }
    return out << " uptime:" << (o.uptime ? std::to_string(*o.uptime) : "-") << " named:" << o.named
               << " busy:" << o.busy << " timeouts:" << o.timeouts;
}

// A streaming session with two commands queued, the first in flight, fed these chunks.
Outcome feed(const std::vector<std::string>& chunks) {
    asio::io_context io;
    DockSession::Timings timings;
    // An hour keeps the watchdog out of the way during a feed.
    timings.watchdog = std::chrono::hours(1);
    DockSession session(io, "7", timings);
    DockSession::ForTests seam{session};
    // Writes to a link that was never opened are dropped: enough to send commands.
    seam.useLink(tavrel::SerialLink::create(
        io, "/nonexistent", [](std::string_view) {}, [](const std::error_code&) {}));
    // Records count only while streaming, so uptime and naming can be observed.
    seam.markStreaming(true);
    Outcome outcome;
    for (const char* text : {"c1", "c2"})
        seam.enqueue(
            text, [&outcome](const Lines& lines) { outcome.replies.push_back(lines); }, 0);
    // Sends "c1", which becomes the command in flight; "c2" waits for c1's prompt.
    seam.pump();
    // Each chunk reaches the session as a separate read.
    for (const auto& chunk : chunks) session.onData(chunk);
    outcome.uptime = session.state().uptimeSeconds();
    outcome.named = session.state().named();
    // For example, in "record glued to the prompt" the first ">>" ends c1 with {"ok"} and sends
    // c2. No second prompt follows, so busy is true.
    outcome.busy = session.commands().busy();
    outcome.timeouts = session.commands().consecutiveTimeouts();
    session.stop();
    return outcome;
}

TEST(FramingSplits, SameBytesSameMeaningWhateverTheSplit) {
    struct Case {
        const char* name;
        std::string bytes;
        Outcome expected;
    };
    // Example "two prompts in a row": ">>>>" ends c1 with {"ok"} and c2 with no lines, leaving
    // nothing busy. The record after them still sets uptime 9.
    const Case cases[] = {
        {"record glued to the prompt", "ok\r\n>>B uptime=7\r\n", {{{"ok"}}, 7, false, true, 0}},
        {"blanks before a glued prompt", "ok\r\n  >>B uptime=7\r\n", {{{"ok"}}, 7, false, true, 0}},
        {"blank between prompt and record", "ok\r\n>> B uptime=4\r\n", {{{"ok"}}, 4, false, true, 0}},
        {"reply line glued to the prompt", "a\r\n>>b\r\n>>", {{{"a"}, {"b"}}, std::nullopt, false, false, 0}},
        {"two prompts in a row", "ok\r\n>>>>B uptime=9\r\n", {{{"ok"}, {}}, 9, false, false, 0}},
        {"prompt as a line, then a record", "ok\r\n>>\r\nB uptime=5\r\n>>", {{{"ok"}, {}}, 5, false, false, 0}},
        {"records around a reply",
         "B uptime=3\r\nok\r\n>>B uptime=4\r\nV model=A1 fw=2 sn=9 ports=4\r\n",
         {{{"ok"}}, 4, true, true, 0}},
        {"identity then a glued reply line",
         "V model=A1 fw=2 sn=9 ports=4\r\n>>x\r\n",
         {{{}}, std::nullopt, true, true, 0}},
        {"lone line feeds", "x\n>>B uptime=2\n", {{{"x"}}, 2, false, true, 0}},
        {"half a prompt is not one", "ok\r\n> B uptime=1\r\n", {{}, std::nullopt, false, true, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feed({c.bytes}), c.expected) << "whole";
        // Every split into two reads, at each position from 1 to size − 1, must give the same
        // outcome as the whole read.
        for (std::size_t cut = 1; cut < c.bytes.size(); ++cut)
            EXPECT_EQ(feed({c.bytes.substr(0, cut), c.bytes.substr(cut)}), c.expected) << "cut at " << cut;
        std::vector<std::string> bytes;
        // One byte per read: the hardest split for prompt and line-end detection.
        for (const char b : c.bytes) bytes.emplace_back(1, b);
        EXPECT_EQ(feed(bytes), c.expected) << "byte by byte";
    }
}

}  // namespace
