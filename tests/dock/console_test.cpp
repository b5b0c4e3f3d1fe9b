// A client typing on the dock's console: the session steps aside while the hold lasts.

#include "session_harness_test.h"

namespace sessiontest {
namespace {

using Commands = std::vector<std::string>;

DockSession::Timings holdFor(std::chrono::milliseconds hold) {
    auto timings = quick();
    timings.consoleHold = hold;
    return timings;
}

TEST_F(SessionTest, ClientBytesFollowTheQuitAndTheStreamReturnsAfterTheHold) {
    startSession(holdFor(700ms));
    ASSERT_TRUE(runUntilNamed());
    ASSERT_TRUE(runUntil([&] { return session->commands().waiting().empty() && !session->commands().busy(); }, 2s));
    dock->clearLog();

    // Both writes fall into the pause after "q" and go out together, in order.
    ASSERT_TRUE(session->writeFromClient("ab"));
    ASSERT_TRUE(session->writeFromClient("cd"));
    EXPECT_FALSE(seam().streaming());
    EXPECT_EQ(seam().pendingConsole(), "abcd");
    // The "q" may already be on its way; the client's bytes wait for the pause.
    EXPECT_EQ(dock->received().find("ab"), std::string::npos) << dock->received();
    ASSERT_TRUE(runUntil([&] { return dock->received() == "q\r\nabcd"; }, 1s)) << dock->received();
    EXPECT_EQ(seam().pendingConsole(), "");

    // Past the pause a write goes at once, unchanged; the dock's answer is not the session's.
    const auto lastWrite = std::chrono::steady_clock::now();
    ASSERT_TRUE(session->writeFromClient("\r\n"));
    ASSERT_TRUE(runUntilCommand("abcd", 1s));
    // The hold counts from when the bytes have left: the session learns it when the
    // link's write is done, which may be after the dock has read them.
    ASSERT_TRUE(runUntil([&] { return session->inputWaiting() == 0; }, 1s));
    const auto left = std::chrono::steady_clock::now();
    runFor(200ms);
    EXPECT_EQ(seam().framing().buffered(), "");
    EXPECT_TRUE(session->consoleActive());
    EXPECT_GE(seam().consoleUntil() - lastWrite, 700ms);
    EXPECT_LE(seam().consoleUntil() - left, 700ms);

    auto stream = runUntilCommand("stream 1000", 2s);
    ASSERT_TRUE(stream);
    EXPECT_GE(std::chrono::steady_clock::now() - lastWrite, 700ms);
    EXPECT_FALSE(session->consoleActive());
    EXPECT_EQ(dock->commands(), (Commands{"q", "abcd", "stream 1000"}));
    // And the session reads the records again.
    dock->setPort(2, [] {
        DockSim::Port p;
        p.state = "C";
        p.milliamps = "900";
        return p;
    }());
    EXPECT_TRUE(runUntil([&] { return portState(2).state == 'C'; }, 2s));
}

// Bytes the dock has not taken yet are still the client's conversation: the hold
// lasts while they wait, however long that is.
TEST_F(SessionTest, TheHoldLastsWhileTheClientsBytesWait) {
    startSession(holdFor(600ms));
    ASSERT_TRUE(runUntilNamed());
    ASSERT_TRUE(runUntil([&] { return session->commands().waiting().empty() && !session->commands().busy(); }, 2s));
    dock->setReading(false);
    dock->clearLog();
    ASSERT_TRUE(session->writeFromClient(std::string(256 * 1024, 'a') + "\r\n"));
    ASSERT_TRUE(runUntil([&] { return session->inputWaiting() > 0 && seam().pendingConsole().empty(); }, 1s));
    runFor(1s);
    EXPECT_TRUE(session->consoleActive());
    EXPECT_FALSE(seam().streaming());

    dock->setReading(true);
    ASSERT_TRUE(runUntil([&] { return session->inputWaiting() == 0; }, 5s));
    EXPECT_TRUE(session->consoleActive());
    ASSERT_TRUE(runUntilCommand("stream 1000", 2s));
    EXPECT_EQ(dock->commands().size(), 3u);
}

TEST_F(SessionTest, WriteDuringStartUpDropsTheRemainingQuestions) {
    dock->late("bd", 300ms, 1);
    startSession(holdFor(600ms));
    ASSERT_TRUE(runUntilCommand("bd", 1s));
    ASSERT_TRUE(session->writeFromClient("help\r\n"));
    EXPECT_FALSE(session->commands().busy());
    EXPECT_TRUE(session->commands().waiting().empty());
    ASSERT_TRUE(runUntilCommand("stream 1000", 3s));
    EXPECT_EQ(dock->commands(), (Commands{"bd", "help", "stream 1000"}));
    // The late board answer arrived during the hold and was nobody's.
    EXPECT_EQ(session->state().board().ports, 0);
    EXPECT_TRUE(session->state().settings().empty());
}

TEST_F(SessionTest, StopAndQuiesceDiscardHeldBytes) {
    for (const bool handOver : {false, true}) {
        SCOPED_TRACE(handOver ? "quiesce" : "stop");
        auto timings = quick();
        timings.settle = 200ms;
        startSession(timings);
        ASSERT_TRUE(runUntilNamed());
        dock->clearLog();
        ASSERT_TRUE(session->writeFromClient("lost\r\n"));
        if (handOver) {
            session->quiesce();
        } else {
            session->stop();
        }
        EXPECT_EQ(seam().pendingConsole(), "");
        runFor(400ms);
        EXPECT_EQ(dock->countOf("lost"), 0u);
        EXPECT_EQ(dock->countOf("q"), 1u);
        closeSession();
        dock->unplug();
        dock->plug();
    }
}

}  // namespace
}  // namespace sessiontest
