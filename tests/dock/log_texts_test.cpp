// Texts that come from a dock or from USB descriptors reach log lines with their
// control bytes escaped: a device can neither forge nor garble a log line.
#include "dock/DockSession.h"
#include "dock/SettingsApply.h"

#include <string>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

TEST(LogTexts, DockTextsAreEscapedInLogLines) {
    struct Case {
        const char* name;
        std::string id;
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"identity record", "DS\x1b]0;pwned\x07X", "V model=CK\x1b[2J fw=2\x07 sn=9\r ports=4\x1b\r\n",
         "INFO  Dock DS\\x1b]0;pwned\\x07X: CK\\x1b[2J firmware 2\\x07 serial 9, 4\\x1b ports\n"},
        {"refused stream", "A", "*E \x1b[31mbad\r\n", "WARN  Dock A: stream refused (*E \\x1b[31mbad)\n"},
        {"refused stream with a forged line", "A", "'stream' is not valid\rINFO  x\r\n",
         "WARN  Dock A: stream refused ('stream' is not valid\\rINFO  x)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        tavrel::DockSession session(io, c.id);
        session.markStreaming(true);
        testing::internal::CaptureStderr();
        session.onData(c.bytes);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.expected), std::string::npos) << log;
        EXPECT_EQ(log.find_first_of("\x1b\x07\r"), std::string::npos) << log;
    }
}

TEST(LogTexts, SettingsWarningsEscapeTheDockId) {
    const tavrel::DockState state("A\x1b[2J");
    testing::internal::CaptureStderr();
    tavrel::settings::plan({{"portModes", {"charge"}}, {"portMap", {2, 1}}}, state);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("WARN  Dock A\\x1b[2J: sync_chrg not written"), std::string::npos) << log;
    EXPECT_NE(log.find("WARN  Dock A\\x1b[2J: port mapping not written"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

}  // namespace
