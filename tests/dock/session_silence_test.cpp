// A named dock whose stream goes quiet (it rebooted without leaving USB) is noticed:
// one warning, the stream asked for again, and not responding until records come back.
#include "session_harness_test.h"

#include <algorithm>

namespace sessiontest {
namespace {

size_t countOf(const std::vector<std::string>& commands, const std::string& text) {
    return static_cast<size_t>(std::count(commands.begin(), commands.end(), text));
}

TEST_F(SessionTest, ASilentStreamIsRestartedAndReadsNotResponding) {
    DockSession::Timings timings = quick();
    timings.silentStream = 600ms;
    startSession(timings);
    seam().state().setStreamIntervalMs(100);
    ASSERT_TRUE(runUntilNamed());
    ASSERT_TRUE(dock->waitForRecordSets(3, 3s));
    runFor(800ms);  // records keep coming: nothing to say
    EXPECT_FALSE(session->streamSilent());
    EXPECT_FALSE(log.contains("stream went silent"));

    dock->setRecordsMuted(true);
    ASSERT_TRUE(runUntilLogged("WARN  Dock d1: stream went silent; restarting the stream", 3s));
    EXPECT_TRUE(session->streamSilent());
    const auto stopped = runUntilCommand("q", 2s);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(runUntilCommand("stream 100", 2s, *stopped));

    // Still quiet: asked again, but said once.
    ASSERT_TRUE(runUntil([&] { return countOf(dock->commands(), "q") >= 2; }, 4s));
    EXPECT_EQ(log.count("stream went silent"), 1u);
    EXPECT_TRUE(session->streamSilent());

    dock->setRecordsMuted(false);
    ASSERT_TRUE(runUntil([&] { return !session->streamSilent(); }, 4s));
    EXPECT_TRUE(seam().streaming() || runUntil([&] { return seam().streaming(); }, 2s));
}

}  // namespace
}  // namespace sessiontest
