// A dock that misbehaves on the wire: noise, over-long lines, a vanishing port.

#include "session_harness_test.h"

namespace sessiontest {
namespace {

DockSim::Port charging(const std::string& milliamps) {
    DockSim::Port p;
    p.state = "C";
    p.milliamps = milliamps;
    return p;
}

TEST_F(SessionTest, GarbageAndOverlongLinesDoNotDerailTheStream) {
    startSession(quick());
    ASSERT_TRUE(runUntilNamed());
    size_t largest = 0;
    auto watch = [&] {
        largest = std::max(largest, seam().framing().buffered().size());
        return false;
    };

    dock->sendGarbage(500, 3);
    dock->sendLongLine(200 * 1024, true);
    dock->setPort(1, charging("100"));
    ASSERT_TRUE(runUntil([&] { return watch() || portState(1).state == 'C'; }, 4s));
    EXPECT_NEAR(portState(1).currentA, 0.1, 1e-9);

    // A line that never ends: it is dropped, and the records after its end are read again.
    dock->sendLongLine(300 * 1024, false);
    runUntil(watch, 300ms);
    dock->sendRaw("\r\n");
    dock->setPort(1, charging("200"));
    ASSERT_TRUE(runUntil([&] { return watch() || portState(1).currentA > 0.15; }, 4s));
    EXPECT_LE(largest, tavrel::CommandQueue::kMaxLineBytes + 4096);
    EXPECT_TRUE(seam().streaming());
    EXPECT_TRUE(session->state().named());

    // And the console still frames replies.
    auto answer = ask("host");
    ASSERT_TRUE(runUntil([&] { return answer->done; }, 2s));
    EXPECT_EQ(answer->lines, (std::vector<std::string>{"host", "Host: 1"}));
}

TEST_F(SessionTest, OverlongReplyLineIsDroppedAndTheCommandStillCompletes) {
    // Only the console here, no start-up and no stream, so nothing ends the long line early.
    session = std::make_unique<DockSession>(io, "d1", quick());
    openLink();
    seam().useLink(link);
    // The dock's answer begins with 100 KiB without a line end.
    dock->late("host", 100ms, 1);
    auto answer = ask("host");
    ASSERT_TRUE(runUntilCommand("host", 1s));
    dock->sendLongLine(100 * 1024, false);
    ASSERT_TRUE(runUntil([&] { return answer->done; }, 3s));
    EXPECT_LE(seam().framing().buffered().size(), tavrel::CommandQueue::kMaxLineBytes);
    // The over-long line is gone up to its end; the rest of the reply is intact.
    EXPECT_EQ(answer->lines, std::vector<std::string>{"Host: 1"});
    EXPECT_FALSE(log.contains("no reply"));
}

TEST_F(SessionTest, UnplugIsReportedOnceAndTheSessionStaysUntilReplaced) {
    startSession(quick());
    ASSERT_TRUE(runUntilNamed());
    // Writes in flight while the port goes away.
    for (int i = 0; i < 20; ++i) link->write("host\r\n");
    dock->unplug();
    ASSERT_TRUE(runUntil([&] { return portErrors > 0; }, 3s));
    EXPECT_TRUE(lastError);
    // The session keeps writing to the failed link (watchdog, commands) without effect.
    seam().enqueue("bd", nullptr, 3);
    seam().pump();
    runFor(1500ms);
    EXPECT_EQ(portErrors, 1);
    EXPECT_FALSE(link->isOpen());

    // The dock comes back: a new link and a new session, as the dock manager does.
    dock->plug();
    dock->clearLog();
    session.reset();
    link.reset();
    startSession(quick());
    ASSERT_TRUE(runUntilNamed());
    EXPECT_EQ(dock->commands(), (std::vector<std::string>{"bd", "settings_display", "host", "stream 1000"}));
    EXPECT_EQ(portErrors, 1);
}

TEST_F(SessionTest, BytesSentBeforeTheOpeningAreNotParsed) {
    // Left in the terminal before the port is opened: a stale prompt and records.
    dock->sendRaw("old reply\r\n>> B uptime=1\r\nV model=OLD sn=1 fw=1 ports=2\r\n>>");
    std::this_thread::sleep_for(100ms);
    startSession(quick());
    ASSERT_TRUE(runUntilNamed());
    EXPECT_EQ(session->state().model(), "CK10");
    EXPECT_EQ(session->state().uptimeSeconds(), 5000);
    EXPECT_EQ(session->state().board().ports, 4);
}

}  // namespace
}  // namespace sessiontest
