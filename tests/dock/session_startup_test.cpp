// Session start-up against the simulated dock: the questions in order, the board
// map, the settings read-back and the first stream command.

#include "session_harness_test.h"

namespace sessiontest {
namespace {

// Default timings are used here, so the reply timeout and stream interval are the session's own.
// The test checks the exact bytes the dock received and the state read back from the simulator's
// default board and settings.
TEST_F(SessionTest, StartUpAsksInOrderThenStreamsAtRealTimings) {
    // A slow board answer shows that nothing else goes out before its prompt.
    dock->late("bd", 600ms, 1);
    startSession();
    // Stopping at 400 ms, before the 600 ms delayed board answer, means the dock can only have
    // seen the first question. Any second command would mean the session did not wait for the
    // prompt.
    runFor(400ms);
    EXPECT_EQ(dock->commands(), std::vector<std::string>{"bd"});

    // runUntilNamed needs both a named dock and a streaming session, so this also covers the
    // stream command's reply.
    ASSERT_TRUE(runUntilNamed(5s));
    runFor(200ms);
    // The raw bytes show both the order and the CRLF endings: board, settings, host, then the
    // stream at a 1000 ms interval.
    EXPECT_EQ(dock->received(), "bd\r\nsettings_display\r\nhost\r\nstream 1000\r\n");
    // The simulator's default board gives four ports and three hubs. The second line joins model,
    // firmware, serial and port count.
    EXPECT_TRUE(log.contains(" INFO  Dock d1: 4 ports, 3 hubs\n"));
    EXPECT_TRUE(log.contains(" INFO  Dock d1: CK10 firmware 2.4.1 serial 0042, 4 ports\n"));
    EXPECT_FALSE(log.contains("WARN"));

    EXPECT_EQ(session->state().board().ports, 4);
    EXPECT_EQ(session->state().board().nodes, 3);
    // The default board has seven hub-port lines. The expectations below show links[1] leading to
    // hub 3 and links[2] marked as control.
    ASSERT_EQ(session->state().board().links.size(), 7u);
    EXPECT_EQ(session->state().board().links[1].childHub, 3);
    EXPECT_TRUE(session->state().board().links[2].control);
    // physicalPortFor maps a hub and a hub port to a dock port. A pair that carries no dock port,
    // such as hub 1 port 4 here, gives 0.
    EXPECT_EQ(session->state().physicalPortFor(2, 3), 3);
    EXPECT_EQ(session->state().physicalPortFor(1, 4), 0);
    EXPECT_EQ(session->state().settings().size(), 4u);
    EXPECT_EQ(session->state().displayName(), "Desk dock");
    EXPECT_EQ(session->state().model(), "CK10");
    EXPECT_EQ(session->state().serialNumber(), "0042");
    EXPECT_EQ(session->state().hardwareId(), "1020");
    // No question timed out during start-up.
    EXPECT_EQ(session->commands().consecutiveTimeouts(), 0);
    // Four port states show that stream records have already been applied, not just the identity.
    EXPECT_EQ(session->state().portStates().size(), 4u);
    EXPECT_TRUE(dock->streaming());
    EXPECT_EQ(dock->streamIntervalMs(), 1000);

    // Named and streaming: the watchdog leaves the stream alone.
    runFor(2500ms);
    // After 2.5 s there are still only the four start-up commands, so no "q" or second stream
    // command went out.
    EXPECT_EQ(dock->commands().size(), 4u);
}

// Prompt forms, echo and reads split to single bytes all frame the same replies.
TEST_F(SessionTest, FramingVariantsReachTheSameState) {
    // Each case changes one thing about how the simulator frames its output, and every case must
    // yield the same state.
    struct Case {
        const char* name;
        DockSim::Prompt prompt;
        bool echo;
        bool oneByte;
    };
    const Case cases[] = {
        {"bare prompt", DockSim::Prompt::Bare, true, false},
        {"prompt and blank, no echo", DockSim::Prompt::Blank, false, false},
        {"prompt line", DockSim::Prompt::Line, true, false},
        {"prompt glued to a record", DockSim::Prompt::Glued, true, false},
        {"single-byte writes", DockSim::Prompt::Bare, true, true},
        {"single-byte writes, glued", DockSim::Prompt::Glued, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The dock is reconnected, and its command log is cleared, so that countOf below covers
        // only this case's session.
        dock->unplug();
        dock->plug();
        dock->clearLog();
        dock->setPrompt(c.prompt);
        dock->setEcho(c.echo);
        dock->setOneByteWrites(c.oneByte);
        // Real timings: replies written a byte at a time take a while on a busy machine.
        startSession();
        // With the prompt glued to it, the first board record may be lost: arriving in one
        // read, the line ">>B ..." is not a record. The next interval brings it again.
        ASSERT_TRUE(runUntil(
            [&] {
                // Waiting for the uptime as well as four ports means a full record set has been
                // applied, environment included.
                return session->state().named() && session->state().portStates().size() == 4 &&
                       session->state().uptimeSeconds().has_value();
            },
            8s));
        EXPECT_EQ(session->state().board().ports, 4);
        EXPECT_EQ(session->state().board().links.size(), 7u);
        EXPECT_EQ(session->state().settings().size(), 4u);
        EXPECT_EQ(session->state().setting("sync_chrg"), "0 0 0 0");
        EXPECT_EQ(session->state().displayName(), "Desk dock");
        // 5000 is the uptime the simulator's readings report when a test sets none.
        EXPECT_EQ(session->state().uptimeSeconds(), 5000);
        EXPECT_FALSE(log.contains("no reply"));
        // Exactly one "bd" and one stream command shows that no framing variant caused a timeout
        // and a resend.
        EXPECT_EQ(dock->countOf("bd"), 1u);
        EXPECT_EQ(dock->countOf("stream 1000"), 1u);
        // The session and link are dropped and the loop drained, so the next case starts fresh on
        // the same path.
        closeSession();
    }
}

// Each case is an unusable board answer: no ports, no hub-port lines, too many ports, or nothing
// at all.
TEST_F(SessionTest, BoardWithoutPortsIsAskedAgainAheadOfSettings) {
    struct Case {
        const char* name;
        std::vector<std::string> reply;
    };
    const Case cases[] = {
        {"no ports", {"Ports: 0", "Nodes: 1", "Hub 1 Port 1 Port 1"}},
        {"no hub-port lines", {"Ports: 4", "Nodes: 2"}},
        {"unbelievable port count", {"Ports: 300", "Nodes: 2", "Hub 1 Port 1 Port 1"}},
        {"empty reply", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dock->unplug();
        dock->plug();
        dock->clearLog();
        dock->setBoardReply(c.reply);
        // The captured log spans all cases, so counts are taken before each case and only the
        // difference is checked.
        const size_t warnedBefore = log.count("'bd' answered with no board");
        const size_t againBefore = log.count("'bd' answered with no board; asking again\n");
        startSession(quick());
        ASSERT_TRUE(runUntilCommand("settings_display", 5s));
        auto commands = dock->commands();
        ASSERT_GE(commands.size(), 5u);
        // One first ask plus three retries, then settings: after the fourth bad answer the session
        // goes on without a board.
        EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 5),
                  (std::vector<std::string>{"bd", "bd", "bd", "bd", "settings_display"}));
        // All four answers are warned about, but only the first three add "; asking again". The
        // last warning therefore ends differently.
        EXPECT_EQ(log.count("WARN  Dock d1: 'bd' answered with no board") - warnedBefore, 4u);
        EXPECT_EQ(log.count("WARN  Dock d1: 'bd' answered with no board; asking again\n") - againBefore, 3u);
        // None of the bad answers is kept. Even the "Ports: 4" answer with no hub-port lines
        // leaves ports at 0 and no links.
        EXPECT_EQ(session->state().board().ports, 0);
        EXPECT_TRUE(session->state().board().links.empty());
        ASSERT_TRUE(runUntilNamed());
        // Still four once named, so the board is not asked for again after streaming begins.
        EXPECT_EQ(dock->countOf("bd"), 4u);
        closeSession();
    }
}

// The cases show the name rule: local_name, unless it is empty or "local". Then product_name is
// used, and otherwise the name is empty.
TEST_F(SessionTest, SettingsListingGivesTheDisplayName) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
        bool emptyReply;
        std::string displayName;
    };
    const Case cases[] = {
        {"local name 'local'", {{"local_name", "local"}, {"product_name", "Desk dock"}}, false, "Desk dock"},
        {"own name", {{"local_name", "Bench"}, {"product_name", "Desk dock"}}, false, "Bench"},
        {"name with blanks", {{"local_name", "Left  bench"}}, false, "Left  bench"},
        {"empty local name", {{"local_name", ""}, {"product_name", "Desk dock"}}, false, "Desk dock"},
        {"neither", {{"sync_chrg", "0 0"}}, false, ""},
        {"empty listing", {{"local_name", "Bench"}}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dock->unplug();
        dock->plug();
        dock->setSettings(c.settings);
        // Here the one settings_display answer is empty, so the session ends with no settings and
        // no name, even though the simulator holds a local_name.
        if (c.emptyReply) dock->emptyReply("settings_display", 1);
        startSession(quick());
        ASSERT_TRUE(runUntilNamed());
        EXPECT_EQ(session->state().displayName(), c.displayName);
        // The count equals the map's size, so every listed setting is kept, including one whose
        // value is empty.
        EXPECT_EQ(session->state().settings().size(), c.emptyReply ? 0u : c.settings.size());
        closeSession();
    }
}

TEST_F(SessionTest, ADockLeftStreamingIsStoppedBeforeTheStartUpQuestions) {
    // Left streaming by an earlier run, and busy: its records come while the board's
    // answer is on its way, and the rest of the start-up waits for it to leave stream mode.
    dock->leaveStreaming(100ms);
    // Records come every 100 ms, and answers take 300 ms. Several record lines therefore arrive
    // while "bd" is still pending.
    dock->setAnswerDelay(300ms);
    auto timings = quick();
    // The 2 s reply timeout keeps the delayed answers from timing out under quick()'s 300 ms.
    timings.replyTimeout = 2s;
    startSession(timings);
    ASSERT_TRUE(runUntilNamed(5s));
    const auto sent = dock->timedCommands();
    ASSERT_GE(sent.size(), 5u);
    // "q" is second: the session sees the stray records only after sending "bd", and it stops the
    // stream before asking anything else.
    EXPECT_EQ(sent[0].text, "bd");
    EXPECT_EQ(sent[1].text, "q");
    // timedCommands notes whether the dock was streaming when each line arrived. Only "bd" and "q"
    // may arrive while it is.
    for (const auto& line : sent) {
        if (line.text != "bd" && line.text != "q") {
            EXPECT_FALSE(line.streaming) << line.text;
        }
    }
    EXPECT_EQ(session->state().board().ports, 4);
    // The settings equal the simulator's whole map, so no record lines were mixed into the
    // listing.
    EXPECT_EQ(session->state().settings(), dock->settings());
    EXPECT_EQ(session->state().displayName(), "Desk dock");
    // An unasked stream is reported once at INFO, and the test expects no warnings at all.
    EXPECT_EQ(log.count(" INFO  Dock d1: streaming unasked; stopping the stream\n"), 1u);
    EXPECT_EQ(log.count("WARN"), 0u);
}

// With "host" never answered, the session still names itself and streams.
TEST_F(SessionTest, UnansweredHostLeavesTheStreamToTheWatchdog) {
    dock->silence("host");
    auto t = quick();
    startSession(t);
    ASSERT_TRUE(runUntilNamed(5s));
    // One first ask plus three retries, each with its own warning.
    EXPECT_EQ(dock->countOf("host"), 4u);
    EXPECT_EQ(log.count("WARN  Dock d1: no reply to 'host'\n"), 4u);
    auto commands = dock->commands();
    // Seven commands in all: bd, settings_display, four host, then stream 1000.
    ASSERT_EQ(commands.size(), 7u);
    EXPECT_EQ(commands.back(), "stream 1000");
}

}  // namespace
}  // namespace sessiontest
