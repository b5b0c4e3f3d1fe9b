// The console session's command queue, prompt framing, time-outs, retries, start-up,
// stream control and watchdog, driven by hand over a pseudo-terminal.
#include "dock/DockSession.h"
#include "dock/SerialLink.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Pty.h"

namespace {

using namespace std::chrono_literals;
using tavrel::DockSession;
using tavrel::SerialLink;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// Short timings for tests that are about order rather than about the clock; the
// watchdog is out of the way unless a test wants it.
DockSession::Timings fast(std::chrono::milliseconds watchdog = 1h) {
    DockSession::Timings t;
    t.replyTimeout = 500ms;
    t.retryPause = 40ms;
    t.watchdog = watchdog;
    return t;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// When each log line holding `what` was written, in milliseconds of its day, read
// from the line's own time text ("2026-03-01T08:15:02.045Z ...").
std::vector<long> loggedAt(const std::string& log, const std::string& what) {
    std::vector<long> times;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        if (line.find(what) != std::string::npos && line.size() > 23)
            times.push_back(((std::stol(line.substr(11, 2)) * 60 + std::stol(line.substr(14, 2))) * 60 +
                             std::stol(line.substr(17, 2))) *
                                1000 +
                            std::stol(line.substr(20, 3)));
        start = end + 1;
    }
    return times;
}

// A session on a real link to a pseudo-terminal whose other side the test plays.
class Wire {
public:
    explicit Wire(DockSession::Timings timings = fast()) {
        session = std::make_unique<DockSession>(io, "7", timings);
        link = SerialLink::create(
            io, pty.slavePath(),
            [this](std::string_view bytes) {
                if (session) session->onData(bytes);
            },
            [this](const std::error_code&) { ++failures; });
        const auto error = link->open(115200);
        EXPECT_FALSE(error) << error.message();
        // Framing tests drive the queue without the start-up questions.
        seam().useLink(link);
    }

    ~Wire() {
        if (session) session->stop();
        link->close();
    }

    // Runs the loop and collects what the session wrote, for about `time`.
    void run(std::chrono::milliseconds time) {
        const auto end = Clock::now() + time;
        do {
            io.run_for(2ms);
            sent += pty.read(1ms);
        } while (Clock::now() < end);
    }

    // The next line the session wrote, with its "\r\n"; empty when none came in time.
    std::string line(std::chrono::milliseconds timeout = 1s) {
        const auto end = Clock::now() + timeout;
        for (;;) {
            const auto crlf = sent.find("\r\n");
            if (crlf != std::string::npos) {
                std::string first = sent.substr(0, crlf + 2);
                sent.erase(0, crlf + 2);
                return first;
            }
            if (Clock::now() >= end) return {};
            run(3ms);
        }
    }

    // Runs the loop until done() holds; false when the time ran out first.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 2s) {
        const auto end = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() >= end) return false;
            run(3ms);
        }
        return true;
    }

    // Plays the dock: bytes to the session through the terminal.
    void dock(const std::string& bytes, std::chrono::milliseconds settle = 30ms) {
        ASSERT_TRUE(pty.write(bytes));
        run(settle);
    }

    asio::io_context io;
    tavtest::Pty pty;
    std::shared_ptr<SerialLink> link;
    // What tests reach inside the session through.
    DockSession::ForTests seam() { return {*session}; }

    std::unique_ptr<DockSession> session;
    std::string sent;
    int failures = 0;
};

// ---- framing: chunks in, reply lines out ----

TEST(Framing, PromptFormsAndSplitReads) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<Lines> replies;  // replies delivered to the command's handler
        std::string rest;            // rxBuffer afterwards
    };
    const Case cases[] = {
        {"reply then prompt", {"ok\r\n>>"}, {{"ok"}}, ""},
        {"byte by byte", {"o", "k", "\r", "\n", ">", ">"}, {{"ok"}}, ""},
        {"prompt in a later chunk", {"a\r\nb\r\n", "c\r\n", ">>"}, {{"a", "b", "c"}}, ""},
        {"prompt with a blank", {"ok\r\n>> "}, {{"ok"}}, ""},
        {"prompt as a whole line", {"ok\r\n>>\r\n"}, {{"ok"}}, ""},
        {"prompt with blanks as a line", {"ok\r\n  >>  \r\n"}, {{"ok"}}, ""},
        {"prompt glued to the next line", {"ok\r\n>>B 1"}, {{"ok"}}, "B 1"},
        {"echo, blank lines and padding", {"cmd\r\n\r\n   \r\n  two  words \t\r\n>>"}, {{"cmd", "two  words"}}, ""},
        {"lone line feeds", {"x\ny\n>>"}, {{"x", "y"}}, ""},
        {"empty reply", {">>"}, {Lines{}}, ""},
        {"a prompt glued to a whole line", {">>x\r\n"}, {Lines{}}, ""},
        {"half a prompt waits", {"ok\r\n>"}, {}, ">"},
        {"unfinished line waits", {"ok\r\npartial"}, {}, "partial"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire;
        std::vector<Lines> replies;
        wire.seam().enqueue(
            "cmd", [&](const Lines& lines) { replies.push_back(lines); }, 0);
        wire.seam().pump();
        for (const auto& chunk : c.chunks) wire.session->onData(chunk);
        EXPECT_EQ(replies, c.replies);
        EXPECT_EQ(wire.seam().framing().buffered(), c.rest);
        EXPECT_EQ(wire.line(), "cmd\r\n");
    }
}

TEST(Framing, LinesWithoutACommandAreDiscardedAndAStrayPromptOnlyResetsTheCount) {
    Wire wire;
    for (int i = 0; i < 3; ++i) wire.seam().commands().onTimeout();
    wire.session->onData("hello\r\nB uptime=5\r\n");
    EXPECT_TRUE(wire.seam().framing().replyLines().empty());
    EXPECT_FALSE(wire.session->state().uptimeSeconds());  // records count only while streaming
    // A record nobody asked for: the dock is told to stop streaming.
    EXPECT_EQ(wire.line(), "q\r\n");
    wire.session->onData(">>");
    EXPECT_EQ(wire.session->commands().consecutiveTimeouts(), 0);

    // The next command's reply starts clean.
    Lines got;
    wire.seam().enqueue(
        "host", [&](const Lines& lines) { got = lines; }, 0);
    wire.seam().pump();
    EXPECT_EQ(wire.line(), "host\r\n");
    wire.session->onData("1\r\n>>");
    EXPECT_EQ(got, Lines{"1"});
}

TEST(Framing, OneCommandInFlightAndTheQueueInOrder) {
    Wire wire;
    std::vector<std::string> order;
    for (const char* text : {"a", "b", "c"}) {
        wire.seam().enqueue(
            text, [&, text](const Lines&) { order.push_back(text); }, 0);
    }
    wire.seam().pump();
    wire.seam().pump();  // a second pump while "a" is in flight sends nothing
    EXPECT_EQ(wire.line(), "a\r\n");
    EXPECT_EQ(wire.line(100ms), "");
    wire.dock(">>");
    EXPECT_EQ(wire.line(), "b\r\n");
    // A handler that puts a command at the front has it sent before those waiting.
    wire.seam().framing().inFlight()->onReply = [&](const Lines&) {
        order.push_back("b");
        wire.seam().commands().pushFront(tavrel::CommandQueue::Command{.text = "first"});
    };
    wire.dock(">>");
    EXPECT_EQ(wire.line(), "first\r\n");
    wire.dock(">>");
    EXPECT_EQ(wire.line(), "c\r\n");
    wire.dock(">>");
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(wire.session->commands().busy());
}

TEST(Framing, NothingIsSentWithoutALinkOrWhileAClientHoldsTheConsole) {
    asio::io_context io;
    DockSession alone(io, "1", fast());
    DockSession::ForTests{alone}.enqueue("bd", nullptr, 0);
    DockSession::ForTests{alone}.pump();
    EXPECT_FALSE(alone.commands().busy());
    EXPECT_EQ(alone.commands().waiting().size(), 1u);

    Wire wire;
    wire.seam().holdConsole(Clock::now() + 1h);
    wire.seam().enqueue("bd", nullptr, 0);
    wire.seam().pump();
    EXPECT_FALSE(wire.session->commands().busy());
    // Bytes from the dock are the client's, not ours.
    wire.session->onData("junk\r\n>>");
    EXPECT_TRUE(wire.seam().framing().buffered().empty());
    EXPECT_EQ(wire.line(100ms), "");
}

TEST(Framing, AnOverLongLineIsDroppedUpToItsLineFeed) {
    Wire wire;
    Lines got;
    bool answered = false;
    wire.seam().enqueue(
        "cmd", [&](const Lines& lines) { got = lines, answered = true; }, 0);
    wire.seam().pump();
    wire.session->onData("before\r\n");
    testing::internal::CaptureStderr();
    const std::string chunk(4096, 'z');
    for (int i = 0; i < 40; ++i) wire.session->onData(chunk);  // 160 KiB without a line end
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, "WARN  Dock 7: dropped a line longer than 65536 bytes"), 1) << log;
    EXPECT_LE(wire.seam().framing().buffered().size(), tavrel::CommandQueue::kMaxLineBytes);
    // The tail of the dropped line, even one that looks like a prompt, is still garbage.
    wire.session->onData("zzz>>\r\nafter\r\n>>");
    ASSERT_TRUE(answered);
    EXPECT_EQ(got, (Lines{"before", "after"}));
    EXPECT_TRUE(wire.seam().framing().buffered().empty());
}

// ---- time-outs and retries ----

TEST(Framing, UnansweredCommandIsSentRetriesPlusOneTimesThenDropped) {
    DockSession::Timings t = fast();
    t.replyTimeout = 150ms;
    t.retryPause = 300ms;
    Wire wire(t);
    bool called = false;
    testing::internal::CaptureStderr();
    const auto t0 = Clock::now();
    wire.seam().enqueue(
        "bd", [&](const Lines&) { called = true; }, 3);
    wire.seam().enqueue("host", nullptr, 0);
    wire.seam().pump();
    std::vector<Clock::duration> at;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(wire.line(), "bd\r\n") << i;
        at.push_back(Clock::now() - t0);
    }
    // After the fourth attempt the next command follows at once, without a pause.
    EXPECT_EQ(wire.line(), "host\r\n");
    const auto hostAt = Clock::now() - t0;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, "WARN  Dock 7: no reply to 'bd'"), 4) << log;
    EXPECT_FALSE(called);
    EXPECT_EQ(wire.session->commands().consecutiveTimeouts(), 4);
    // Each attempt waits its time-out, then the pause: the time-outs are at least that far
    // apart. Timed where the session notices them (the log's own times, whole
    // milliseconds), not where this thread happens to read the attempts.
    const std::vector<long> timeouts = loggedAt(log, "WARN  Dock 7: no reply to 'bd'");
    ASSERT_EQ(timeouts.size(), 4u) << log;
    for (int i = 1; i < 4; ++i) EXPECT_GE(timeouts[i] - timeouts[i - 1], 150 + 300 - 1) << i << "\n" << log;
    EXPECT_LT(hostAt - at[3], 150ms + 250ms);
    // The first prompt clears the count.
    wire.dock(">>");
    EXPECT_EQ(wire.session->commands().consecutiveTimeouts(), 0);
}

TEST(Framing, RetriedCommandGoesFirstAndStillGetsItsAnswer) {
    Wire wire;
    std::vector<std::string> answered;
    wire.seam().enqueue(
        "bd", [&](const Lines& l) { answered.push_back("bd:" + l.at(0)); }, 1);
    wire.seam().pump();
    EXPECT_EQ(wire.line(), "bd\r\n");
    wire.seam().enqueue(
        "later", [&](const Lines&) { answered.push_back("later"); }, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(wire.line(), "bd\r\n");  // retried ahead of "later"
    testing::internal::GetCapturedStderr();
    wire.dock("Ports: 4\r\n>>");
    EXPECT_EQ(wire.line(), "later\r\n");
    wire.dock(">>");
    EXPECT_EQ(answered, (std::vector<std::string>{"bd:Ports: 4", "later"}));
}

TEST(Framing, ALateAnswerDuringTheRetryPauseIsLost) {
    DockSession::Timings t = fast();
    t.replyTimeout = 150ms;
    t.retryPause = 1s;
    Wire wire(t);
    Lines got;
    int calls = 0;
    wire.seam().enqueue(
        "settings_display", [&](const Lines& l) { got = l, ++calls; }, 1);
    wire.seam().pump();
    EXPECT_EQ(wire.line(), "settings_display\r\n");
    testing::internal::CaptureStderr();
    wire.run(300ms);  // time-out; now inside the pause
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(wire.session->commands().consecutiveTimeouts(), 1);
    EXPECT_FALSE(wire.session->commands().busy());
    wire.dock("settings_set local_name Late\r\n>>");
    EXPECT_EQ(wire.session->commands().consecutiveTimeouts(), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(wire.line(3s), "settings_display\r\n");
    wire.dock("settings_set local_name Fresh\r\n>>");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, Lines{"settings_set local_name Fresh"});
}

TEST(Framing, ALateAnswerOpenedByItsEchoEndsNothingElse) {
    // "a" gets no prompt in time and "b" goes; then the dock, answering in order, sends
    // the answer to "a". On a dock seen to echo, that answer ends nothing: "b" gets its own.
    struct Case {
        const char* what;
        bool echoed;                      // an earlier reply showed the dock echoes
        std::vector<std::string> chunks;  // after "b" went
        Lines reply;                      // what "b" got
    };
    const Case cases[] = {
        {"late answer, then the next", true, {"a\r\nA\r\n>>", "b\r\nB\r\n>>"}, {"b", "B"}},
        {"both in one read", true, {"a\r\nA\r\n>>b\r\nB\r\n>>"}, {"b", "B"}},
        {"late answer without a prompt", true, {"a\r\nA\r\n", "b\r\nB\r\n>>"}, {"b", "B"}},
        // Without echoes a late answer looks like the next command's own.
        {"a dock that does not echo", false, {"A\r\n>>", "B\r\n>>"}, {"A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DockSession::Timings t = fast();
        t.replyTimeout = 150ms;
        Wire wire(t);
        if (c.echoed) {
            wire.seam().enqueue("x", nullptr, 0);
            wire.seam().pump();
            EXPECT_EQ(wire.line(), "x\r\n");
            wire.dock("x\r\n>>");
        }
        std::optional<Lines> got;
        wire.seam().enqueue("a", nullptr, 0);
        wire.seam().enqueue(
            "b", [&](const Lines& l) { got = l; }, 0);
        wire.seam().pump();
        testing::internal::CaptureStderr();
        EXPECT_EQ(wire.line(), "a\r\n");
        EXPECT_EQ(wire.line(), "b\r\n");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count(log, "no reply to 'a'"), 1) << log;
        for (const auto& chunk : c.chunks) wire.dock(chunk);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.reply);
    }
}

TEST(Framing, ALateAnswerToALineWrittenPastTheQueueEndsNothingElse) {
    // "q" got no prompt in time, so "a" went; the late answer to "q" is not "a"'s.
    DockSession::Timings t = fast();
    t.replyTimeout = 150ms;
    t.settle = 10ms;
    Wire wire(t);
    wire.seam().enqueue("x", nullptr, 0);
    wire.seam().pump();
    EXPECT_EQ(wire.line(), "x\r\n");
    wire.dock("x\r\n>>");
    wire.seam().markStreaming(true);
    ASSERT_TRUE(wire.session->applyConfig({{"updateIntervalSeconds", 5}}, [](auto, const std::string&) {}));
    EXPECT_EQ(wire.line(), "q\r\n");
    std::optional<Lines> got;
    wire.seam().enqueue(
        "a", [&](const Lines& l) { got = l; }, 0);
    wire.seam().pump();
    EXPECT_EQ(wire.line(), "a\r\n");
    wire.dock("q\r\n>>");
    EXPECT_FALSE(got.has_value());
    wire.dock("a\r\nA\r\n>>");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (Lines{"a", "A"}));
}

TEST(Framing, TimeOutWithNothingInFlightOnlyCounts) {
    Wire wire;
    wire.seam().commands().onTimeout();
    EXPECT_EQ(wire.session->commands().consecutiveTimeouts(), 1);
    EXPECT_EQ(wire.line(50ms), "");
}

// asio cannot take back a completion that is already queued. Here the reply
// time-out of "a" has expired in the same turn as the test's timer that answers
// "a"; the stale completion must not time out "b".
TEST(Framing, AStaleTimeOutNeverHitsTheNextCommand) {
    DockSession::Timings t = fast();
    t.replyTimeout = 30ms;
    Wire wire(t);
    wire.seam().enqueue("a", nullptr, 0);
    wire.seam().enqueue("b", nullptr, 0);
    asio::steady_timer answer(wire.io);
    answer.expires_after(20ms);
    wire.seam().pump();
    answer.async_wait([&](const std::error_code&) { wire.session->onData(">>"); });
    std::this_thread::sleep_for(80ms);  // both deadlines pass before the loop looks
    testing::internal::CaptureStderr();
    wire.io.run_for(5ms);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("no reply to 'b'"), std::string::npos) << log;
    ASSERT_TRUE(wire.session->commands().busy());
    EXPECT_EQ(wire.seam().framing().inFlight()->text, "b");
    EXPECT_EQ(wire.session->commands().consecutiveTimeouts(), 0);
}

TEST(Framing, AStaleTimeOutNeverTouchesADestroyedSession) {
    DockSession::Timings t = fast();
    t.replyTimeout = 30ms;
    Wire wire(t);
    wire.seam().enqueue("a", nullptr, 0);
    asio::steady_timer gone(wire.io);
    gone.expires_after(20ms);
    wire.seam().pump();
    gone.async_wait([&](const std::error_code&) { wire.session.reset(); });
    std::this_thread::sleep_for(80ms);
    testing::internal::CaptureStderr();
    wire.io.run_for(5ms);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(wire.session);
    EXPECT_EQ(log.find("no reply"), std::string::npos) << log;
}

TEST(Framing, RealTimingsTwoSecondsThenFourHundredMilliseconds) {
    Wire wire(DockSession::Timings{});
    EXPECT_EQ(wire.seam().timings().replyTimeout, 2000ms);
    EXPECT_EQ(wire.seam().timings().retryPause, 400ms);
    EXPECT_EQ(wire.seam().timings().watchdog, 2000ms);
    EXPECT_EQ(wire.seam().timings().settle, 250ms);
    wire.seam().enqueue("host", nullptr, 1);
    wire.seam().enqueue("next", nullptr, 0);
    testing::internal::CaptureStderr();
    const auto t0 = Clock::now();
    wire.seam().pump();
    EXPECT_EQ(wire.line(), "host\r\n");
    EXPECT_EQ(wire.line(3s), "host\r\n");
    const auto second = Clock::now() - t0;
    EXPECT_EQ(wire.line(3s), "next\r\n");
    const auto third = Clock::now() - t0;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GE(second, 2400ms);
    EXPECT_LT(second, 2900ms);
    EXPECT_GE(third, 4400ms);
    EXPECT_LT(third, 4900ms);
    EXPECT_EQ(count(log, "no reply to 'host'"), 2);
}

// ---- start-up, board map, stream, watchdog, quiesce, stop ----

const char* kBoard =
    "bd\r\nPorts: 4\r\nNodes: 2\r\nSync: 1\r\n"
    "Hub 1 Port 1 Port 1\r\nHub 1 Port 2 Port 2\r\nHub 1 Port 3 Hub 2\r\n"
    "Hub 2 Port 1 Port 3\r\nHub 2 Port 2 Port 4\r\nHub 2 Port 4 Control\r\n>>";

TEST(StartUp, BoardSettingsHostThenTheStream) {
    Wire wire;
    testing::internal::CaptureStderr();
    wire.session->start(wire.link);
    EXPECT_EQ(wire.line(), "bd\r\n");
    EXPECT_EQ(wire.line(50ms), "");  // nothing else before the prompt
    wire.dock(kBoard);
    EXPECT_EQ(wire.session->state().board().ports, 4);
    EXPECT_EQ(wire.session->state().board().links.size(), 6u);
    EXPECT_EQ(wire.line(), "settings_display\r\n");
    wire.dock(
        "settings_display\r\nsettings_set local_name local\r\n"
        "settings_set product_name Desk dock\r\nsettings_set sync_chrg 1 0 0 0\r\n>> ");
    EXPECT_EQ(wire.session->state().displayName(), "Desk dock");
    EXPECT_EQ(wire.session->state().setting("sync_chrg"), "1 0 0 0");
    EXPECT_EQ(wire.line(), "host\r\n");
    EXPECT_FALSE(wire.seam().streaming());
    wire.dock("host\r\n1\r\n>>");
    EXPECT_EQ(wire.line(), "stream 1000\r\n");
    EXPECT_TRUE(wire.seam().streaming());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("INFO  Dock 7: 4 ports, 2 hubs"), std::string::npos) << log;

    // Records now count; the prompt glued to the first record keeps the record.
    wire.dock("B uptime=12 v5=5.08\r\nV model=A1 hwid=1020 sn=7 fw=2.4 boot=1.1 ports=4\r\n");
    EXPECT_EQ(wire.session->state().uptimeSeconds(), 12);
    EXPECT_TRUE(wire.session->state().named());
}

TEST(StartUp, DisplayNameFromTheSettings) {
    struct Case {
        const char* listing;
        const char* name;
    };
    const Case cases[] = {
        {"settings_set local_name Bench\r\nsettings_set product_name Desk dock\r\n", "Bench"},
        {"settings_set local_name local\r\nsettings_set product_name Desk dock\r\n", "Desk dock"},
        {"settings_set product_name Desk dock\r\n", "Desk dock"},
        {"settings_set local_name local\r\n", ""},
        // Lists nothing: no listing, so nothing it held is replaced.
        {"", "stale"},
    };
    for (const auto& c : cases) {
        Wire wire;
        wire.session->start(wire.link);
        EXPECT_EQ(wire.line(), "bd\r\n");
        wire.dock(kBoard);
        EXPECT_EQ(wire.line(), "settings_display\r\n");
        wire.seam().state().setDisplayName("stale");
        wire.dock(std::string(c.listing) + ">>");
        EXPECT_EQ(wire.session->state().displayName(), c.name) << c.listing;
    }
}

TEST(StartUp, AReadBackIsAListingUnlessItIsTheLateAnswerOfAWrite) {
    // A listing is made of "settings_set <key> <value>" lines, so after a change its first
    // line may be the very line just written. It is the listing all the same; only the
    // answer of a write given up on, opened by its echo, is not.
    struct Case {
        const char* what;
        bool echo;            // the dock echoes what it reads
        bool writeAnswered;   // the write gets its prompt in time
        std::string display;  // what comes once "settings_display" went
        DockSession::ConfigOutcome outcome;
        std::string message;
        std::string name;  // "local_name" afterwards
    };
    const Case cases[] = {
        {"a listing without its echo, opening with the line written", true, true,
         "settings_set local_name Taken\r\nsettings_set product_name Desk dock\r\n>>",
         DockSession::ConfigOutcome::Saved, "", "Taken"},
        {"the listing with its echo", true, true, "settings_display\r\nsettings_set local_name Taken\r\n>>",
         DockSession::ConfigOutcome::Saved, "", "Taken"},
        {"the listing of a dock that does not echo", false, true, "settings_set local_name Taken\r\n>>",
         DockSession::ConfigOutcome::Saved, "", "Taken"},
        // The write's late answer ends nothing; the listing after it tells the truth.
        {"the late answer of a write given up on, then the listing", true, false,
         "settings_set local_name Taken\r\n*E 4\r\n>>settings_display\r\nsettings_set local_name local\r\n>>",
         DockSession::ConfigOutcome::NotSaved, "local_name", "local"},
        {"the late answer of a write without its prompt, then the listing", true, false,
         "settings_set local_name Taken\r\n*E 4\r\nsettings_display\r\nsettings_set local_name Taken\r\n>>",
         DockSession::ConfigOutcome::Saved, "", "Taken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Wire wire;
        auto answer = [&](const std::string& command, const std::string& reply) {
            EXPECT_EQ(wire.line(), command + "\r\n");
            wire.dock((c.echo ? command + "\r\n" : "") + reply + ">>");
        };
        wire.session->start(wire.link);
        answer("bd", std::string(kBoard).substr(4, std::string(kBoard).size() - 6));
        answer("settings_display", "settings_set local_name local\r\n");
        answer("host", "");
        answer("stream 1000", "");
        int calls = 0;
        DockSession::ConfigOutcome outcome{};
        std::string message;
        ASSERT_TRUE(wire.session->applyConfig({{"name", "Taken"}}, [&](auto o, const std::string& m) {
            ++calls;
            outcome = o;
            message = m;
        }));
        answer("q", "");
        answer("settings_unlock", "");
        testing::internal::CaptureStderr();
        if (c.writeAnswered) {
            answer("settings_set local_name Taken", "");
            EXPECT_EQ(wire.line(), "settings_display\r\n");
        } else {
            EXPECT_EQ(wire.line(), "settings_set local_name Taken\r\n");
            EXPECT_EQ(wire.line(2s), "settings_display\r\n");
        }
        testing::internal::GetCapturedStderr();
        wire.dock(c.display);
        ASSERT_TRUE(wire.until([&] { return calls > 0; }));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(wire.session->state().setting("local_name"), c.name);
    }
}

TEST(StartUp, ABoardlessAnswerIsAskedAgainAheadOfTheRest) {
    const char* noBoards[] = {"Ports: 0\r\nHub 1 Port 1 Port 1\r\n>>", "Ports: 4\r\nNodes: 1\r\n>>",
                              // A count no dock has is not believed: nothing is sized by it.
                              "Ports: 100000\r\nHub 1 Port 1 Port 1\r\n>>", "Ports: -4\r\nHub 1 Port 1 Port 1\r\n>>"};
    for (const char* reply : noBoards) {
        SCOPED_TRACE(reply);
        Wire wire;
        wire.session->start(wire.link);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(wire.line(), "bd\r\n") << i;
            wire.dock(reply);
        }
        EXPECT_EQ(wire.line(), "settings_display\r\n");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count(log, "WARN  Dock 7: 'bd' answered with no board; asking again\n"), 3) << log;
        EXPECT_EQ(count(log, "WARN  Dock 7: 'bd' answered with no board\n"), 1) << log;
        EXPECT_EQ(wire.session->state().board().ports, 0);
        EXPECT_TRUE(wire.session->state().board().links.empty());
        EXPECT_TRUE(wire.session->config("/dev/x")["portMap"].empty());
    }
}

TEST(StartUp, ALaterBoardlessAnswerKeepsTheGoodMap) {
    Wire wire;
    wire.session->start(wire.link);
    EXPECT_EQ(wire.line(), "bd\r\n");
    wire.dock(kBoard);
    testing::internal::CaptureStderr();
    wire.seam().askBoard(0, true);
    wire.seam().commands().clear();
    wire.seam().askBoard(0, true);
    wire.dock("settings_display\r\n>>");  // settings_display's answer, sends the new "bd"
    EXPECT_EQ(wire.line(), "settings_display\r\n");
    EXPECT_EQ(wire.line(), "bd\r\n");
    wire.dock("Ports: 0\r\n>>");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(wire.session->state().board().ports, 4);
}

TEST(StartUp, UnansweredStartUpFallsToTheWatchdog) {
    DockSession::Timings t = fast(250ms);
    t.replyTimeout = 40ms;
    t.retryPause = 10ms;
    Wire wire(t);
    testing::internal::CaptureStderr();
    wire.session->start(wire.link);
    std::vector<std::string> lines;
    for (std::string l = wire.line(2s); !l.empty(); l = wire.line(2s)) {
        lines.push_back(l);
        if (l.rfind("stream", 0) == 0) break;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const std::vector<std::string> expected = {"bd\r\n", "bd\r\n", "bd\r\n", "bd\r\n", "settings_display\r\n",
                                               "settings_display\r\n", "settings_display\r\n", "settings_display\r\n",
                                               "host\r\n", "host\r\n", "host\r\n", "host\r\n",
                                               // The settings are asked for again.
                                               "settings_display\r\n", "stream 1000\r\n"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(count(log, "no reply to"), 12);
    EXPECT_TRUE(wire.seam().streaming());
}

TEST(Watchdog, RestartsAStreamThatNeverNamesItself) {
    Wire wire(fast(100ms));
    wire.seam().state().setStreamIntervalMs(5000);
    testing::internal::CaptureStderr();
    wire.seam().scheduleWatchdog();
    // Idle with a link: the first tick starts the stream.
    EXPECT_EQ(wire.line(), "stream 5000\r\n");
    const auto started = Clock::now();
    // Second unnamed tick: "q"; the tick after: the stream again.
    EXPECT_EQ(wire.line(), "q\r\n");
    const auto stopped = Clock::now() - started;
    EXPECT_EQ(wire.line(), "stream 5000\r\n");
    EXPECT_GE(stopped, 150ms);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GE(count(log, "WARN  Dock 7: streaming but hasn't named itself; restarting the stream"), 1);

    // Once named, it is left alone.
    wire.dock("V model=A1 fw=2 sn=9 ports=4\r\n");
    ASSERT_TRUE(wire.session->state().named());
    wire.sent.clear();
    wire.run(400ms);
    EXPECT_EQ(wire.sent, "");
}

TEST(Watchdog, LeavesBusyOrHeldSessionsAlone) {
    DockSession::Timings t = fast(60ms);
    t.replyTimeout = 1h;
    Wire wire(t);
    wire.seam().enqueue("slow", nullptr, 0);
    wire.seam().pump();
    wire.seam().scheduleWatchdog();
    EXPECT_EQ(wire.line(), "slow\r\n");
    wire.run(200ms);  // ticks while "slow" is in flight
    EXPECT_EQ(wire.sent, "");
    wire.seam().enqueue("queued", nullptr, 0);
    wire.seam().holdConsole(Clock::now() + 1h);
    wire.seam().commands().completeReply();  // idle now, but held
    wire.run(200ms);
    EXPECT_EQ(wire.sent, "");
    wire.seam().commands().clear();
    wire.run(200ms);
    EXPECT_EQ(wire.sent, "");
    EXPECT_FALSE(wire.seam().streaming());
    // A held session that streams is not restarted either.
    wire.seam().markStreaming(true);
    wire.run(300ms);
    EXPECT_EQ(wire.sent, "");
    testing::internal::CaptureStderr();
    wire.seam().holdConsole({});
    EXPECT_EQ(wire.line(), "q\r\n");
    testing::internal::GetCapturedStderr();
}

TEST(Watchdog, RefusedStreamIsAskedAgain) {
    Wire wire(fast(80ms));
    wire.seam().scheduleWatchdog();
    EXPECT_EQ(wire.line(), "stream 1000\r\n");
    testing::internal::CaptureStderr();
    wire.dock("*E 12\r\n");
    EXPECT_FALSE(wire.seam().streaming());
    EXPECT_EQ(wire.line(), "stream 1000\r\n");
    wire.dock("'stream' is not valid\r\n");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("WARN  Dock 7: stream refused (*E 12)"), std::string::npos) << log;
    EXPECT_NE(log.find("WARN  Dock 7: stream refused ('stream' is not valid)"), std::string::npos);
    EXPECT_EQ(wire.line(), "stream 1000\r\n");  // no "q" in between
}

TEST(Lifecycle, QuiesceSilencesAndStopWritesNothing) {
    Wire wire(fast(60ms));
    wire.session->start(wire.link);
    EXPECT_EQ(wire.line(), "bd\r\n");
    wire.seam().markStreaming(true);
    wire.seam().holdConsole({}, "held");
    wire.session->quiesce();
    EXPECT_EQ(wire.line(), "q\r\n");
    EXPECT_FALSE(wire.session->commands().busy());
    EXPECT_TRUE(wire.session->commands().waiting().empty());
    EXPECT_TRUE(wire.seam().pendingConsole().empty());
    EXPECT_FALSE(wire.seam().streaming());
    wire.run(300ms);  // no watchdog, no time-out, nothing sent
    EXPECT_EQ(wire.sent, "");
    wire.session->quiesce();  // not streaming: no "q"
    wire.run(30ms);
    EXPECT_EQ(wire.sent, "");

    wire.session->start(wire.link);
    EXPECT_EQ(wire.line(), "bd\r\n");
    wire.seam().markStreaming(true);
    wire.dock("V model=A1\r\nP 1\r\n");
    ASSERT_TRUE(wire.session->state().named());
    ASSERT_EQ(wire.session->state().portStates().size(), 1u);
    wire.session->stop();
    EXPECT_FALSE(wire.seam().linked());
    EXPECT_FALSE(wire.seam().streaming());
    EXPECT_FALSE(wire.session->state().named());
    EXPECT_TRUE(wire.session->state().portStates().empty());
    EXPECT_EQ(wire.session->state().model(), "A1");
    wire.run(300ms);
    EXPECT_EQ(wire.sent, "");
}

TEST(Lifecycle, StartDropsWhatWasGoingOn) {
    Wire wire;
    bool called = false;
    wire.seam().enqueue(
        "old", [&](const Lines&) { called = true; }, 0);
    wire.seam().enqueue("older", nullptr, 0);
    wire.seam().pump();
    EXPECT_EQ(wire.line(), "old\r\n");
    wire.session->onData("half a line");
    wire.session->start(wire.link);
    EXPECT_EQ(wire.line(), "bd\r\n");
    wire.dock(kBoard);
    EXPECT_FALSE(called);
    EXPECT_EQ(wire.line(), "settings_display\r\n");
    EXPECT_EQ(wire.session->commands().waiting().size(), 1u);  // "host"
}

}  // namespace
