// A dock that reads its console at its line rate while earlier bytes still wait in the
// link: the pause after "q", a command's reply time-out and the watchdog count from
// what has reached the port, not from what was queued behind those bytes.
#include "session_harness_test.h"

#include <nlohmann/json.hpp>

namespace sessiontest {
namespace {

// Enough to fill the terminal's own buffer and leave a long queue in the link: blank
// lines, which the dock passes over without a word.
const std::string kBacklog(256 * 1024, '\n');

class BacklogTest : public SessionTest {
protected:
    // The dock stops reading and the link fills up behind the terminal.
    void backUp() {
        dock->setReading(false);
        link->write(kBacklog);
        // Some of it goes into the terminal; the rest stays queued (a text counts until it
        // has left whole).
        runFor(100ms);
        ASSERT_EQ(link->waitingBytes(), kBacklog.size());
    }
};

TEST_F(BacklogTest, ThePauseAfterQuitBeginsWhenTheQuitHasLeft) {
    auto timings = quick();
    timings.settle = 250ms;
    startSession(timings);
    ASSERT_TRUE(runUntilNamed());
    ASSERT_TRUE(runUntil([&] { return session->commands().waiting().empty() && !session->commands().busy(); }, 2s));
    backUp();

    std::optional<DockSession::ConfigOutcome> outcome;
    ASSERT_TRUE(session->applyConfig({{"name", "Bench"}},
                                     [&](DockSession::ConfigOutcome o, const std::string&) { outcome = o; }));
    EXPECT_FALSE(seam().streaming());
    // Longer than the pause: the "q" has not left yet, so neither has anything after it.
    runFor(450ms);
    EXPECT_FALSE(session->commands().busy());
    EXPECT_EQ(session->commands().waiting().size(), 3u);
    EXPECT_EQ(log.count("no reply to"), 0u) << log.str();

    dock->setReading(true);
    ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }, 5s));
    EXPECT_EQ(*outcome, DockSession::ConfigOutcome::Saved);
    EXPECT_EQ(dock->settings()["local_name"], "Bench");
    const auto commands = dock->commands();
    const auto quit = DockSim::findCommand(commands, "q");
    ASSERT_TRUE(quit);
    ASSERT_LT(*quit + 1, commands.size());
    EXPECT_EQ(commands[*quit + 1], "settings_unlock");
}

TEST_F(BacklogTest, AReplyTimeOutRunsFromWhenTheCommandHasLeft) {
    startSession(quick());
    ASSERT_TRUE(runUntilNamed());
    ASSERT_TRUE(runUntil([&] { return session->commands().waiting().empty() && !session->commands().busy(); }, 2s));
    backUp();

    auto answer = ask("host");
    // Three reply time-outs long; the command is still waiting behind the backlog.
    runFor(900ms);
    EXPECT_TRUE(session->commands().busy());
    EXPECT_FALSE(answer->done);
    EXPECT_EQ(log.count("no reply to 'host'"), 0u) << log.str();

    dock->setReading(true);
    ASSERT_TRUE(runUntil([&] { return answer->done; }, 5s));
    EXPECT_EQ(answer->lines, (std::vector<std::string>{"host", "Host: 1"}));
    EXPECT_EQ(log.count("no reply to 'host'"), 0u) << log.str();
}

TEST_F(BacklogTest, TheWatchdogWaitsForTheBacklogToDrain) {
    // A dock that never names itself: each watchdog cycle would stop and restart its stream.
    dock->setNamed(false);
    startSession(quick());
    ASSERT_TRUE(runUntil(
        [&] { return seam().streaming() && session->commands().waiting().empty() && !session->commands().busy(); },
        3s));
    backUp();
    const std::string restart = "streaming but hasn't named itself";
    const size_t before = log.count(restart);
    bool stopped = false;
    // Six watchdog periods: no "q" or "stream" is queued behind the bytes.
    runUntil(
        [&] {
            stopped = stopped || !seam().streaming();
            return false;
        },
        1800ms);
    EXPECT_FALSE(stopped);
    EXPECT_EQ(log.count(restart), before) << log.str();
    EXPECT_EQ(link->waitingBytes(), kBacklog.size());

    // Once the dock has read it all, the watchdog goes back to work.
    dock->setReading(true);
    EXPECT_TRUE(runUntil([&] { return log.count(restart) > before; }, 5s));
}

}  // namespace
}  // namespace sessiontest
