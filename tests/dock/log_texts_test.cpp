// Texts that come from a dock or from USB descriptors reach log lines with their
// control bytes escaped: a device can neither forge nor garble a log line.
#include "core/Log.h"
#include "dock/DockManager.h"
#include "dock/DockSession.h"
#include "dock/SettingsApply.h"

#include <chrono>
#include <string>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/CapturedLog.h"
#include "support/Pty.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;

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
        tavrel::DockSession::ForTests{session}.markStreaming(true);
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

// With --verbose every byte to and from a dock is logged once, at DEBUG, where it
// crosses the control port: under the dock's id, in printable form. Without it, none is.
TEST(LogTexts, VerboseLogsTheBytesADockReadsAndWrites) {
    // The session's first question, then what a client wrote.
    const std::string asked = " DEBUG Dock A\\x1b tx: bd\\r\\n\n";
    const std::string written = " DEBUG Dock A\\x1b tx: hi\\x01\\r\n";
    const std::string read = " DEBUG Dock A\\x1b rx: \\x07\n";
    for (const bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        tavtest::TempDir dir;
        tavtest::Pty pty((dir / "ttyUSB0").string());
        tavrel::usb::Dock dock;
        dock.id = "A\x1b";
        dock.control = tavrel::usb::ControlPort{pty.linkPath(), {}};
        asio::io_context io;
        tavrel::DockManager::Setup setup;
        std::string shown;
        setup.notify = [&](const std::string& method, const nlohmann::json& params) {
            if (method == "serial.data") shown += params["data"].get<std::string>();
        };
        tavrel::DockManager manager(io, setup);
        tavtest::CapturedLog log;
        tavrel::log::setVerbose(verbose);

        manager.update({dock});
        ASSERT_EQ(manager.writeSerial(dock.id, "hi\x01\r"), tavrel::DockManager::Result::Ok);
        // One byte cannot arrive split over two reads.
        ASSERT_TRUE(pty.write("\x07"));
        const auto end = std::chrono::steady_clock::now() + 2s;
        std::string sent;
        // The client hears the dock's byte once the link has read it.
        while ((sent.find("hi\x01\r") == std::string::npos || shown.find('\x07') == std::string::npos) &&
               std::chrono::steady_clock::now() < end) {
            io.run_for(5ms);
            sent += pty.read(1ms);
        }
        manager.stop();
        tavrel::log::setVerbose(false);

        ASSERT_NE(sent.find("hi\x01\r"), std::string::npos) << sent;
        ASSERT_NE(shown.find('\x07'), std::string::npos);
        EXPECT_EQ(log.count(asked), verbose ? 1u : 0u) << log.str();
        EXPECT_EQ(log.count(written), verbose ? 1u : 0u) << log.str();
        EXPECT_EQ(log.count(read), verbose ? 1u : 0u) << log.str();
        if (!verbose) {
            EXPECT_EQ(log.count(" DEBUG "), 0u) << log.str();
        }
        EXPECT_EQ(log.str().find_first_of("\x01\x07\x1b"), std::string::npos) << log.str();
    }
}

// The control port's path comes from the device tree; the lines about opening,
// closing and failing to open it escape it like any other outside text.
TEST(LogTexts, ControlPortPathsAreEscaped) {
    tavtest::TempDir dir;
    tavtest::Pty pty((dir / "tty\x1b[2JUSB0").string());
    const std::string shown = (dir / "tty\\x1b[2JUSB0").string();
    tavrel::usb::Dock dock;
    dock.id = "A";
    dock.control = tavrel::usb::ControlPort{pty.linkPath(), {}};
    tavrel::usb::Dock missing;
    missing.id = "B";
    missing.control = tavrel::usb::ControlPort{(dir / "gone\rINFO  x").string(), {}};
    asio::io_context io;
    tavrel::DockManager::Setup setup;
    setup.notify = [](const std::string&, const nlohmann::json&) {};
    tavrel::DockManager manager(io, setup);
    tavtest::CapturedLog log;

    manager.update({dock, missing});
    manager.stop();

    EXPECT_EQ(log.count("INFO  Dock A: control port " + shown + " open\n"), 1u) << log.str();
    EXPECT_EQ(log.count("INFO  Dock A: control port " + shown + " closed\n"), 1u) << log.str();
    EXPECT_EQ(log.count("WARN  Dock B: cannot open " + (dir / "gone\\rINFO  x").string() + ": "), 1u) << log.str();
    EXPECT_EQ(log.str().find_first_of("\x1b\r"), std::string::npos) << log.str();
}

}  // namespace
