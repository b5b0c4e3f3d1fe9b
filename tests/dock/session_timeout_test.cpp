// Reply time-outs and retries against a dock that is silent or late, and timer
// completions that must not reach a later command or a destroyed session.

#include "session_harness_test.h"

namespace sessiontest {
namespace {

TEST_F(SessionTest, UnansweredCommandIsSentFourTimesAtRealTimings) {
    dock->silence("bd");
    // Late enough to look at the count before the prompt resets it.
    dock->late("settings_display", 500ms, 1);
    const auto started = std::chrono::steady_clock::now();
    startSession();
    ASSERT_TRUE(runUntilCommand("settings_display", 13s));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Four waits of 2 s and three pauses of 400 ms.
    EXPECT_GE(elapsed, 9100ms);
    EXPECT_LT(elapsed, 11s);
    EXPECT_EQ(dock->commands(), (std::vector<std::string>{"bd", "bd", "bd", "bd", "settings_display"}));
    EXPECT_EQ(dock->received(), "bd\r\nbd\r\nbd\r\nbd\r\nsettings_display\r\n");
    EXPECT_EQ(log.count(" WARN  Dock d1: no reply to 'bd'\n"), 4u);
    EXPECT_EQ(session->commands().consecutiveTimeouts(), 4);

    ASSERT_TRUE(runUntil([&] { return session->commands().consecutiveTimeouts() == 0; }, 2s));
    ASSERT_TRUE(runUntilNamed());
    EXPECT_EQ(session->state().board().ports, 0);
    EXPECT_EQ(session->state().displayName(), "Desk dock");
    EXPECT_EQ(log.count("no reply"), 4u);
}

TEST_F(SessionTest, TimeOutsCountUntilAPromptAndDroppedCommandsKeepTheQueueMoving) {
    dock->setSilent(true);
    startSession(quick());
    // Twelve attempts: four each for the three start-up questions.
    ASSERT_TRUE(runUntil([&] { return session->commands().consecutiveTimeouts() >= 12; }, 8s));
    auto commands = dock->commands();
    ASSERT_GE(commands.size(), 12u);
    commands.resize(12);
    EXPECT_EQ(commands,
              (std::vector<std::string>{"bd", "bd", "bd", "bd", "settings_display", "settings_display",
                                        "settings_display", "settings_display", "host", "host", "host", "host"}));
    EXPECT_FALSE(session->commands().busy());

    // Nothing in flight: the watchdog tries the stream, which a silent dock ignores.
    ASSERT_TRUE(runUntilCommand("stream 1000", 2s));
    EXPECT_FALSE(session->state().named());

    // The first prompt, with nothing in flight, resets the count.
    dock->sendRaw(">>");
    ASSERT_TRUE(runUntil([&] { return session->commands().consecutiveTimeouts() == 0; }, 2s));
}

TEST_F(SessionTest, LateAnswerDuringTheRetryPauseIsLostAndTheRetryGoesFirst) {
    auto t = quick();
    t.retryPause = 400ms;
    // Answered 150 ms into the pause after the first time-out.
    dock->late("bd", t.replyTimeout + 150ms, 1);
    startSession(t);
    ASSERT_TRUE(runUntilNamed(5s));
    auto commands = dock->commands();
    ASSERT_GE(commands.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 5),
              (std::vector<std::string>{"bd", "bd", "settings_display", "host", "stream 1000"}));
    EXPECT_EQ(log.count("no reply to 'bd'"), 1u);
    // Only the retry's reply reached the handler.
    EXPECT_EQ(log.count("Dock d1: 4 ports, 3 hubs"), 1u);
    EXPECT_EQ(session->state().board().ports, 4);
    EXPECT_EQ(session->commands().consecutiveTimeouts(), 0);
}

TEST_F(SessionTest, HandlerRunsOnceForTheAnsweredAttempt) {
    // A command retried after a time-out keeps its handler and goes ahead of later ones.
    dock->silence("host", 1);
    startSession(quick());
    ASSERT_TRUE(runUntil([&] { return session->commands().waiting().empty() && !session->commands().busy(); }, 3s));
    // The stream request that follows the start-up has its own echo and prompt;
    // once the dock has named itself from the stream, those are behind us.
    ASSERT_TRUE(runUntilNamed());
    int replies = 0;
    std::vector<std::string> lines;
    seam().enqueue(
        "host",
        [&](const std::vector<std::string>& reply) {
            ++replies;
            lines = reply;
        },
        2);
    seam().enqueue("bd", nullptr, 0);
    dock->silence("host", 1);
    seam().pump();
    ASSERT_TRUE(runUntil(
        [&] { return replies == 1 && !session->commands().busy() && session->commands().waiting().empty(); }, 3s));
    runFor(200ms);
    EXPECT_EQ(replies, 1);
    // The echo is a reply line like any other.
    EXPECT_EQ(lines, (std::vector<std::string>{"host", "Host: 1"}));
    auto commands = dock->commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()),
              (std::vector<std::string>{"host", "host", "bd"}));
}

// A prompt and an expired reply time-out become ready in the same turn of the
// loop: the read runs first and completes the command, and the stale time-out
// must not hit the command sent next.
TEST_F(SessionTest, StaleTimeOutNeverHitsTheNextCommand) {
    auto t = quick();
    t.replyTimeout = 200ms;
    session = std::make_unique<DockSession>(io, "d1", t);
    openLink();
    seam().useLink(link);
    dock->late("host", 80ms, 1);
    std::vector<std::string> first, second;
    seam().enqueue(
        "host", [&](const std::vector<std::string>& l) { first = l; }, 0);
    seam().enqueue(
        "bd", [&](const std::vector<std::string>& l) { second = l; }, 0);
    seam().pump();
    ASSERT_TRUE(runUntilCommand("host", 1s));
    // Leave the loop idle while the answer arrives and the time-out expires.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(runUntil([&] { return !second.empty(); }, 2s));
    EXPECT_FALSE(first.empty());
    EXPECT_FALSE(log.contains("no reply to 'bd'"));
    EXPECT_EQ(session->commands().consecutiveTimeouts(), 0);
}

// The session is destroyed by a read completion that runs in the same turn as its
// expired timers' completions: those must leave the destroyed session alone.
TEST_F(SessionTest, TimersOfADestroyedSessionDoNothing) {
    dock->setSilent(true);
    startSession(quick());
    runFor(100ms);
    onBytes = [this](std::string_view) { session.reset(); };
    dock->sendRaw("bye\r\n");
    // The reply time-out and the watchdog expire while the loop is idle.
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(runUntil([&] { return !session; }, 2s));
    runFor(500ms);
    EXPECT_FALSE(log.contains("no reply"));
    // What was queued on the link before still goes out; nothing new does.
    EXPECT_EQ(dock->commands(), std::vector<std::string>{"bd"});
}

TEST_F(SessionTest, StoppedSessionWritesNothingMore) {
    startSession(quick());
    ASSERT_TRUE(runUntilNamed());
    const size_t before = dock->commands().size();
    session->stop();
    EXPECT_FALSE(seam().linked());
    EXPECT_FALSE(session->state().named());
    EXPECT_TRUE(session->state().portStates().empty());
    runFor(1s);
    EXPECT_EQ(dock->commands().size(), before);
}

}  // namespace
}  // namespace sessiontest
