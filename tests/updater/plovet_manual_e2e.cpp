// The real plovet against a simulated dock on a pseudo-terminal: manual update from the
// bootloader and from the console, the version check, CRC failures, waking boards,
// leaving the bootloader, and a link that drops in the middle. Tests named "Slow" keep
// the real timings; the others run with the test-only time scale.
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/bootsim/BootSim.h"
#include "support/bootsim/PlovetRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

using namespace std::chrono_literals;
using tavtest::BootSim;

namespace {

// Message that ends every failed upload. It ends in "\r\n" where the header lines end in "\n", so
// tests look it up verbatim, either after a newline or as the very end of stdout.
const std::string kFailed = "Failed to update the Quorvex hub. Please power cycle the hub and run plovet again.\r\n";

// Fixture giving each test its own temporary directory. The simulated dock's pseudo-terminal
// appears there under the name held in port, so each updater run is pointed at a path inside that
// directory.
class PlovetManual : public ::testing::Test {
protected:
    tavtest::TempDir dir{"pm"};
    std::string port = (dir / "ttyUSB0").string();

    // Runs the updater binary with the given arguments and waits up to timeout, two minutes by
    // default. The fast flag picks the environment from plovetEnv: true applies the test-only time
    // scale and false keeps real timings.
    tavtest::RunResult run(std::vector<std::string> args, bool fast, std::chrono::milliseconds timeout = 120s) {
        return tavtest::runProgram(PLOVET_BINARY, {std::move(args), tavtest::plovetEnv(fast), false}, timeout);
    }

    // Shortens the dock's announcement interval, switch delay and re-enumeration delay, so the
    // simulated dock's own waits stay short in tests run at the scaled time. Slow tests use the
    // plain dock config.
    static BootSim::Config fastDock(BootSim::Config config) {
        config.announceInterval = 50ms;
        config.switchDelay = 50ms;
        config.reenumerateDelay = 300ms;
        return config;
    }

    // Builds the exact stdout preamble printed before the dock is reached: version line, firmware
    // path, port, any option lines, then the file's version. flags sits between port and version
    // and must carry its own newlines, e.g. "Force: yes\n". With two options the tests pass
    // "Bootloader automatic: yes\nForce: yes\n" in that order.
    std::string header(const tavtest::FirmwareFixture& fw, const std::string& flags = "") {
        return "plovet v3.00\nFirmware path: " + fw.path + "\nSerial port: " + port + "\n" + flags +
               "Firmware version: " + std::to_string(fw.version) + "\n";
    }
};

// Dock arguments as the tests vary them are hardware id, board count, device type and the boards'
// current version. Here the boards hold 300 against a file of 301, so the version check passes.
TEST_F(PlovetManual, UpdatesFromTheBootloader) {
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    BootSim sim(port, config);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto r = run({"--fw", fw.path, "--port", port, "--no-status"}, true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, header(fw) + "Found device: Casklet-C3\n" + tavtest::noStatusProgress(fw.jobs(config)) +
                         "Device updated successfully.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, fw));
    for (int board : {1, 2}) {
        // Each board gets four finish commands carrying the file's version, three part CRC checks
        // (one per job, six jobs across two boards) and at least one stop-ping.
        EXPECT_EQ(sim.countOf(board, "!FINISH 0301"), 4u) << board;
        EXPECT_EQ(sim.countOf(board, "!PART_CRC="), 3u) << board;
        EXPECT_GE(sim.countOf(board, "!STOP_PING"), 1u) << board;
    }
    // The simulator found no frame it could not parse.
    EXPECT_EQ(sim.badFrames(), 0u);
}

// Same update at real timings, with the detailed progress printed when no status option is given.
TEST_F(PlovetManual, UpdatesFromTheBootloaderSlow) {
    auto config = BootSim::dock(0x1030, 2, 0x0101, 300);
    BootSim sim(port, config);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto r = run({"--fw", fw.path, "--port", port}, false);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, header(fw) + "Found device: Casklet-C3\n" + tavtest::detailedProgress(fw.jobs(config)) +
                         "Device updated successfully.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, fw));
    // The finish commands take their real time: 4 s and 2 s per board, twice over.
    auto commands = sim.commands();
    // Collects the send time of every finish command, so the gap from the first to the last shows
    // how long the updater waited on them.
    std::vector<std::chrono::steady_clock::time_point> finishes;
    for (const auto& c : commands)
        if (c.text.rfind("!FINISH", 0) == 0) finishes.push_back(c.at);
    // Two boards times four finish commands each.
    ASSERT_EQ(finishes.size(), 8u);
    // The gap leaves out whatever wait follows the last finish command, so the bound is set below
    // the full total.
    EXPECT_GE(finishes.back() - finishes.front(), 20s);
}

TEST_F(PlovetManual, MixedBoardsWithOneToWakeAndBasicStatus) {
    // Four boards of two device types (64- and 128-byte blocks); board 3 keeps quiet until woken.
    auto config = fastDock(BootSim::dock(0x1080, 4, 0x0101, 300));
    // Indices are zero-based: boards[2] and boards[3] are boards 3 and 4, the numbers countOf
    // takes.
    config.boards[2].deviceType = 0x0201;
    config.boards[3].deviceType = 0x0201;
    config.boards[2].wake = BootSim::Wake::MustWake;
    BootSim sim(port, config);
    // The file carries a part for each of the two device types, so every board finds its own
    // image.
    auto fw = tavtest::makeFirmware(dir, "d4.fw", 400, {0x0201, 0x0101});
    auto r = run({"--fw", fw.path, "--port", port, "--basic-status"}, true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Only the board configured MustWake receives reboot-to-bootloader commands; boards that
    // announced on their own get none.
    EXPECT_GE(sim.countOf(3, "!REBOOT_BOOT"), 1u);
    EXPECT_EQ(sim.countOf(2, "!REBOOT_BOOT"), 0u);
    EXPECT_EQ(sim.countOf(1, "!REBOOT_BOOT"), 0u);
    EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, fw));
    // Four boards make 12 jobs here, against 6 for the two-board docks elsewhere, and
    // basicProgress is built for that count.
    EXPECT_EQ(fw.jobs(config), 12);
    EXPECT_EQ(r.out, header(fw) + "Found device: Casklet-D4\n" + tavtest::basicProgress(12) +
                         "Device updated successfully.\n");
    // Each of the four boards, of either type, gets four finish commands with version 400 written
    // as "0400".
    for (int board : {1, 2, 3, 4}) EXPECT_EQ(sim.countOf(board, "!FINISH 0400"), 4u) << board;
}

// Board 2 (index 1) starts silent and must be woken. At real timings the wake-up still leads to a
// full update, with the same output as a dock whose boards were all awake.
TEST_F(PlovetManual, BoardWokenThenUpdatedSlow) {
    auto config = BootSim::dock(0x1030, 2, 0x0101, 300);
    config.boards[1].wake = BootSim::Wake::MustWake;
    BootSim sim(port, config);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto r = run({"--fw", fw.path, "--port", port, "--no-status"}, false);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, header(fw) + "Found device: Casklet-C3\n" + tavtest::noStatusProgress(fw.jobs(config)) +
                         "Device updated successfully.\n");
    EXPECT_GE(sim.countOf(2, "!REBOOT_BOOT"), 1u);
    EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, fw));
}

// Board 2 never answers the wake-up. The run then fails with 255, naming the board on stdout and
// giving two error lines on stderr.
TEST_F(PlovetManual, BoardThatNeverWakesIsReportedSlow) {
    auto config = BootSim::dock(0x1030, 2, 0x0101, 300);
    config.boards[1].wake = BootSim::Wake::Never;
    BootSim sim(port, config);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    // Measured around the run, so the test can show the wake attempts took their real ten seconds.
    auto started = std::chrono::steady_clock::now();
    auto r = run({"--fw", fw.path, "--port", port, "--no-status"}, false);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, header(fw) + "Board 2 not found\r\n");
    EXPECT_EQ(r.err,
              "ERROR: This Quorvex hub is in an unknown state. Please power cycle the hub and try again.\n"
              "ERROR: Unable to detect a Quorvex hub on port " +
                  port + "\n");
    // "!REBOOT_BOOT" once a second for 10 s.
    EXPECT_GE(sim.countOf(2, "!REBOOT_BOOT"), 9u);
    // A window of 9 to 12 allows for the first and last sends falling at either edge of the 10 s.
    EXPECT_LE(sim.countOf(2, "!REBOOT_BOOT"), 12u);
    EXPECT_GE(took, 10s);
    // Board 1 was awake, yet no record reached it: no upload begins while a board is missing.
    EXPECT_EQ(sim.countOf(1, ";"), 0u);
}

// A dock whose announced hardware id is unknown is refused, with two error lines, before any
// command goes to a board.
TEST_F(PlovetManual, UnknownHardwareIdIsRefused) {
    auto config = fastDock(BootSim::dock(0x7777, 2, 0x0101, 300));
    BootSim sim(port, config);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto r = run({"--fw", fw.path, "--port", port}, true);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: Unknown Quorvex hub type\nERROR: Unable to detect a Quorvex hub on port " + port + "\n");
    EXPECT_EQ(sim.commands().size(), 0u);
}

// With both boards silent the port looks like no dock at all. The updater still wrote its probes,
// which the test finds in the raw bytes received.
TEST_F(PlovetManual, SilentPortIsNotADock) {
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    config.boards[0].wake = BootSim::Wake::Never;
    config.boards[1].wake = BootSim::Wake::Never;
    BootSim sim(port, config);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto r = run({"--fw", fw.path, "--port", port}, true);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: Unable to detect a Quorvex hub on port " + port + "\n");
    // received() is the raw text the simulator read from the line, so the probe strings are
    // matched with their line endings.
    EXPECT_NE(sim.received().find("Dverify\r\n"), std::string::npos);
    EXPECT_NE(sim.received().find("id\r\n"), std::string::npos);
}

// The simulated dock starts in its console. With --bootloader the updater prints "Switching to
// bootloader", switches the dock once, then goes on as if it had started in the bootloader.
TEST_F(PlovetManual, SwitchesFromTheConsoleWithBootloaderOption) {
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    config.mode = BootSim::Mode::Console;
    BootSim sim(port, config);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto r = run({"--fw", fw.path, "--port", port, "--bootloader", "--no-status"}, true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, header(fw, "Bootloader automatic: yes\n") + "Switching to bootloader\nFound device: Casklet-C3\n" +
                         tavtest::noStatusProgress(fw.jobs(config)) + "Device updated successfully.\n");
    EXPECT_EQ(r.err, "");
    // Exactly one switch request was seen.
    EXPECT_EQ(sim.switches(), 1u);
    EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, fw));
}

// Real timings with a 2 s re-enumeration delay; the 180 s timeout leaves room for the waits
// counted below.
TEST_F(PlovetManual, SwitchesFromTheConsoleSlow) {
    auto config = BootSim::dock(0x1030, 2, 0x0101, 300);
    config.mode = BootSim::Mode::Console;
    config.reenumerateDelay = 2s;
    BootSim sim(port, config);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto started = std::chrono::steady_clock::now();
    // --force adds its own option line after the bootloader line in the header.
    auto r = run({"--fw", fw.path, "--port", port, "--bootloader", "--force", "--no-status"}, false, 180s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, header(fw, "Bootloader automatic: yes\nForce: yes\n") +
                         "Switching to bootloader\nFound device: Casklet-C3\n" +
                         tavtest::noStatusProgress(fw.jobs(config)) + "Device updated successfully.\n");
    EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, fw));
    // 25 s of waiting for the dock to restart, then 24 s of finish commands.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 45s);
}

// Without --bootloader a console dock is refused with 255. The simulator is left in console mode
// and no switch is attempted.
TEST_F(PlovetManual, ConsoleDockWithoutBootloaderOptionIsRefused) {
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    config.mode = BootSim::Mode::Console;
    BootSim sim(port, config);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto r = run({"--fw", fw.path, "--port", port}, true);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: The hub is not in bootloader mode\n");
    EXPECT_EQ(sim.switches(), 0u);
    EXPECT_EQ(sim.mode(), BootSim::Mode::Console);
}

// refuseSwitch keeps the dock in its console whatever it is sent. The updater gives up with the
// not-in-bootloader error after exactly five switch requests, having printed only the header and
// the switching line.
TEST_F(PlovetManual, DockThatNeverSwitchesIsGivenUpAfterFiveTries) {
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    config.mode = BootSim::Mode::Console;
    BootSim sim(port, config);
    sim.refuseSwitch(true);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto r = run({"--fw", fw.path, "--port", port, "--bootloader"}, true);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, header(fw, "Bootloader automatic: yes\n") + "Switching to bootloader\n");
    EXPECT_EQ(r.err, "ERROR: The hub is not in bootloader mode\n");
    EXPECT_EQ(sim.switches(), 5u);
}

// After the 20th record the link drops for 2 s. The updater reports the lost port on stdout, waits
// for it, and still leaves the right flash content.
TEST_F(PlovetManual, LinkDropsMidUploadAndReturnsSlow) {
    auto config = BootSim::dock(0x1030, 2, 0x0101, 300);
    BootSim sim(port, config);
    sim.dropLinkAfterRecords(20, 2s);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto r = run({"--fw", fw.path, "--port", port, "--no-status"}, false);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, fw));
    EXPECT_NE(r.out.find("Serial port is unavailable"), std::string::npos) << r.out;
}

TEST_F(PlovetManual, LinkThatNeverReturnsFailsTheUpload) {
    // The waits for the port to return run into their bound; a shorter time scale keeps
    // that short.
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    // Faster announcements still, on top of what fastDock sets.
    config.announceInterval = 15ms;
    BootSim sim(port, config);
    // An hour-long drop means the port does not come back within the run.
    sim.dropLinkAfterRecords(5, 3600s);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101}, 1);
    auto env = tavtest::plovetEnv(true);
    // Overrides the scale that plovetEnv(true) set, so the bounded waits shrink to a hundredth of
    // their real length.
    env["PLOVET_TEST_TIME_SCALE"] = "0.01";
    // Called directly because the environment is built here rather than by run(); the 280 s
    // timeout sits well above the default.
    auto r = tavtest::runProgram(PLOVET_BINARY, {{"--fw", fw.path, "--port", port, "--no-status"}, env, false}, 280s);
    // A failed upload exits with 1, unlike the 255 of refusals before any upload.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\n" + kFailed), std::string::npos) << r.out;
}

// The boards already hold 301, the same version as the file. Without --force the run stops after
// the header with 255 and sends no command.
TEST_F(PlovetManual, SameVersionIsRefusedWithoutForceSlow) {
    auto config = BootSim::dock(0x1030, 2, 0x0101, 301);
    BootSim sim(port, config);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto r = run({"--fw", fw.path, "--port", port}, false);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, header(fw));
    EXPECT_EQ(r.err,
              "ERROR: The firmware file supplied is not a newer version than currently on the device. Use "
              "the --force switch if you wish to use this firmware anyway.\n");
    EXPECT_EQ(sim.commands().size(), 0u);
}

TEST_F(PlovetManual, SameVersionIsWrittenWithForce) {
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 301));
    // Board 1 keeps 301 and board 2 has 302, so no board is older than the file.
    config.boards[1].version = 302;  // one board newer than the file: still nothing older
    BootSim sim(port, config);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    // First shows the refusal on this dock. Then the same file with --force writes both boards,
    // including the one holding the newer version.
    auto refused = run({"--fw", fw.path, "--port", port}, true);
    EXPECT_EQ(refused.status, 255);
    auto r = run({"--fw", fw.path, "--port", port, "--force", "--no-status"}, true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, header(fw, "Force: yes\n") + "Found device: Casklet-C3\n" +
                         tavtest::noStatusProgress(fw.jobs(config)) + "Device updated successfully.\n");
    EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, fw));
}

TEST_F(PlovetManual, FilesThatDoNotFitAreRefused) {
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    BootSim sim(port, config);
    struct Case {
        std::string name;
        std::string text;
        std::string err;
    };
    // One part of 64 patterned bytes at 0x4000, but for device type 0x0201 while the dock's boards
    // are 0x0101; --force does not get past that check.
    const std::string wrongType = tavtest::firmwareText(301, {{0x0201, 0x4000, tavtest::patternBytes(64, 1)}});
    // Each case writes its text to bad.fw, overwriting the one before, and expects 255 with its
    // own error line.
    for (const Case& c : {
             Case{"other device type", wrongType,
                  "ERROR: The file does not contain the correct firmware for this hub\n"},
         }) {
        std::string path = (dir / "bad.fw").string();
        tavtest::writeFile(path, c.text);
        auto r = run({"--fw", path, "--port", port, "--force"}, true);
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
    // The dock was in its bootloader before plovet came: it stays there.
    EXPECT_EQ(sim.countOf(1, "!REBOOT_NORMAL"), 0u);
    // A path that does not exist gives the generic invalid-file error.
    auto missing = run({"--fw", (dir / "missing.fw").string(), "--port", port}, true);
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.err, "ERROR: Invalid firmware file\n");
    // No record reached board 1 in any of these runs.
    EXPECT_EQ(sim.countOf(1, ";"), 0u);
}

// The file has a part for the dock's boards, but that part writes nothing into their
// flash: the upload fails without a record or a finish command sent.
TEST_F(PlovetManual, UploadWithNothingToWriteFails) {
    // The dock's boards are of type 0x0201 here.
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0201, 300));
    BootSim sim(port, config);
    const std::string path = (dir / "other.fw").string();
    // The 0x0201 part covers 0x3F00 to 0x3FFF, ending right below 0x4000, so none of its bytes
    // land in flash. The 0x0101 part belongs to the other device type.
    tavtest::writeFile(path, tavtest::firmwareText(301, {{0x0101, 0x4000, tavtest::patternBytes(256, 1)},
                                                         {0x0201, 0x3F00, tavtest::patternBytes(256, 2)}}));
    auto r = run({"--fw", path, "--port", port, "--no-status", "--force"}, true);
    // Status 1 marks a failure during the upload rather than a refusal, so the file got past the
    // earlier checks.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("Device updated successfully"), std::string::npos) << r.out;
    // The failure message must be the very last text on stdout.
    EXPECT_TRUE(r.out.size() >= kFailed.size() &&
                r.out.compare(r.out.size() - kFailed.size(), kFailed.size(), kFailed) == 0)
        << r.out;
    // Neither board got a record or a finish command.
    for (int board : {1, 2}) {
        EXPECT_EQ(sim.countOf(board, ";"), 0u) << board;
        EXPECT_EQ(sim.countOf(board, "!FINISH"), 0u) << board;
    }
}

// A console dock is switched with --bootloader, and its file then fails the type or version check.
// The dock is sent back with five normal-reboot commands per board and the restart lines on
// stdout, and no record is sent.
TEST_F(PlovetManual, DockSwitchedForAFileThatFailsTheCheckIsSentBackToItsConsole) {
    struct Case {
        std::string name;
        std::vector<uint16_t> deviceTypes;
        uint16_t dockVersion;
        std::string err;
    };
    const Case cases[] = {
        {"other device type", {0x0201}, 300, "ERROR: The file does not contain the correct firmware for this hub\n"},
        {"not newer",
         {0x0101},
         301,
         "ERROR: The firmware file supplied is not a newer version than currently on the device. Use the --force "
         "switch if you wish to use this firmware anyway.\n"},
    };
    // Each case gets a fresh directory, port and simulator, so counts from one case do not leak
    // into the next.
    for (const Case& c : cases) {
        tavtest::TempDir d{"pc"};
        const std::string p = (d / "ttyUSB0").string();
        auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, c.dockVersion));
        config.mode = BootSim::Mode::Console;
        BootSim sim(p, config);
        auto fw = tavtest::makeFirmware(d, "dock.fw", 301, c.deviceTypes);
        auto r = tavtest::runProgram(
            PLOVET_BINARY, {{"--fw", fw.path, "--port", p, "--bootloader"}, tavtest::plovetEnv(true), false}, 120s);
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // The restart lines count down from Board 4 to Board 1, the same as the exit-bootloader
        // tests show.
        EXPECT_EQ(r.out, "plovet v3.00\nFirmware path: " + fw.path + "\nSerial port: " + p +
                             "\nBootloader automatic: yes\nFirmware version: 301\nSwitching to bootloader\n"
                             "Please wait while device restarts\r\nBoard 4\r\nBoard 3\r\nBoard 2\r\nBoard 1\r\n")
            << c.name;
        EXPECT_EQ(sim.switches(), 1u) << c.name;
        for (int board : {1, 2}) {
            EXPECT_EQ(sim.countOf(board, "!REBOOT_NORMAL"), 5u) << c.name << " board " << board;
            EXPECT_EQ(sim.countOf(board, ";"), 0u) << c.name << " board " << board;
        }
    }
}

// Every path is refused with 255 before the port is touched, so the simulator must end having
// received nothing.
TEST_F(PlovetManual, UnreadableOrDamagedFilesAreRefusedBeforeTheDockIsOpened) {
    BootSim sim(port, fastDock(BootSim::dock(0x1030, 2, 0x0101, 300)));
    const std::string fifo = (dir / "fifo.fw").string();
    // A named pipe with no writer; a plain blocking open for reading would wait for one, yet the
    // run must still end with the invalid-file error.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // One digit of one data record flipped; its checksum no longer adds up.
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    // Rebuilds the exact text of the record for 0x4010, its 16 bytes taken from offsets 0x10 to
    // 0x1F of the first part, so it can be found in the file.
    const std::string record = tavtest::hexRecord(
        0x4010, 0, std::vector<uint8_t>(fw.parts[0].bytes.begin() + 0x10, fw.parts[0].bytes.begin() + 0x20));
    std::string damaged = fw.text;
    const size_t at = damaged.find(record);
    ASSERT_NE(at, std::string::npos);
    // Offset 9 skips the colon, two count digits, four address digits and two type digits, landing
    // on the first data digit. Swapping 0 and 1 changes the value without making the digit
    // invalid, so only the checksum shows it.
    damaged[at + 9] = damaged[at + 9] == '0' ? '1' : '0';
    const std::string flipped = (dir / "flipped.fw").string();
    tavtest::writeFile(flipped, damaged);
    // Files without a single firmware part fit no dock, nor do files whose parts put no
    // byte into the boards' flash (below 0x4000, or past a 64-byte board's 0xFFFF).
    std::vector<std::string> paths = {dir.str(), fifo, std::string("/dev/zero"), flipped};
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"empty.fw", ""},
             {"text.fw", "Release notes\nnothing else\n"},
             {"garbage.fw", "garbage"},
             {"version.fw", "___301\r\n"},
             {"closed.fw", "___301\r\n!!!!!!!!\r\n"},
             {"below.fw", tavtest::firmwareText(301, {{0x0101, 0x0000, tavtest::patternBytes(0x4000, 4)}})},
             {"beyond.fw", tavtest::firmwareText(301, {{0x0101, 0x3F00, tavtest::patternBytes(0x100, 5)},
                                                       {0x0201, 0x10000, tavtest::patternBytes(0x200, 6)}})},
             {"no data.fw", "___301\r\n>>>0101\r\n:00000001FF\r\n!!!!!!!!\r\n"},
         }) {
        paths.push_back((dir / name).string());
        tavtest::writeFile(paths.back(), text);
    }
    for (const std::string& path : paths) {
        // A 30 s timeout per path keeps any hang short.
        auto r = run({"--fw", path, "--port", port}, true, 30s);
        EXPECT_EQ(r.status, 255) << path;
        EXPECT_EQ(r.out, "plovet v3.00\nFirmware path: " + path + "\nSerial port: " + port + "\n") << path;
        EXPECT_EQ(r.err, "ERROR: Invalid firmware file\n") << path;
    }
    // Nothing reached the port across all the runs.
    EXPECT_EQ(sim.received(), "");
}

TEST_F(PlovetManual, DetailedProgressWithTransferRate) {
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    BootSim sim(port, config);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto r = run({"--fw", fw.path, "--port", port, "--tx-rate"}, true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // 6 jobs of 8 records of 45 characters: 360 characters per job, 2160 in all.
    std::string progress = r.out.substr(r.out.find('\r'));
    // Cut before the success line, leaving only the progress lines, each led by '\r'.
    progress = progress.substr(0, progress.find("Device updated successfully."));
    std::vector<std::string> lines;
    // Splits at each '\r', keeping the '\r' at the head of each piece. p becomes npos after the
    // last piece, which ends the loop.
    for (size_t p = 0; p != std::string::npos;) {
        size_t next = progress.find('\r', p + 1);
        lines.push_back(progress.substr(p, next == std::string::npos ? std::string::npos : next - p));
        p = next;
    }
    // One line for each count of finished jobs, 0 through 6.
    ASSERT_EQ(lines.size(), 7u) << progress;
    const char* spinner = "|/-\\";
    for (int done = 0; done <= 6; ++done) {
        char head[64];
        // The fields are failed attempts, finished jobs and total jobs, then a spinner character
        // that advances once per line. For example, done 5 shows '/' since 5 % 4 is 1.
        std::snprintf(head, sizeof head, "\rUpdating, please wait   0000/%04d/0006  %c", done, spinner[done % 4]);
        EXPECT_EQ(lines[done].rfind(head, 0), 0u) << lines[done];
        std::string rate = lines[done].substr(std::string(head).size());
        if (done == 6) {
            EXPECT_EQ(rate, "");  // the final line carries no rate
        } else if (done > 0 || !rate.empty()) {
            // Worked example: done 2 gives "Kb/s 720 of 2160", for 2 × 360 characters sent.
            std::string tail = "Kb/s " + std::to_string(done * 360) + " of 2160";
            EXPECT_EQ(rate.rfind("  ", 0), 0u) << rate;
            // The rate value depends on timing, so only its two leading spaces and its fixed tail
            // are compared.
            EXPECT_EQ(rate.size() > tail.size() ? rate.substr(rate.size() - tail.size()) : "", tail) << rate;
        }
    }
}

TEST_F(PlovetManual, RecordShorterThanItsCountIsSkipped) {
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    BootSim sim(port, config);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101}, 2);
    // The record for 0x4020 loses the second half of its data: its bytes stay erased.
    const std::string whole = tavtest::hexRecord(
        0x4020, 0, std::vector<uint8_t>(fw.parts[0].bytes.begin() + 0x20, fw.parts[0].bytes.begin() + 0x30));
    size_t at = fw.text.find(whole);
    ASSERT_NE(at, std::string::npos);
    // The 25 characters keep the colon, the 8 header digits and 16 data digits, which is 8 of the
    // 16 bytes. The rest and the checksum are dropped, while the record's count still says 16.
    tavtest::writeFile(fw.path, fw.text.substr(0, at) + whole.substr(0, 25) + fw.text.substr(at + whole.size()));
    auto r = run({"--fw", fw.path, "--port", port, "--no-status"}, true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto image = fw.image(0x0101);
    // The whole record is skipped, not just its missing half: all 16 bytes from 0x20 stay 0xFF
    // while every other byte is written.
    std::fill(image.bytes.begin() + 0x20, image.bytes.begin() + 0x30, 0xFF);
    // Reads the image's range back from each board's simulated flash.
    for (int board : {1, 2}) EXPECT_EQ(sim.flash(board, image.begin, image.bytes.size()), image.bytes) << board;
}

TEST_F(PlovetManual, WrongCrcOnceIsRetried) {
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    BootSim sim(port, config);
    // Makes one CRC check fail.
    sim.wrongCrc(1);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto r = run({"--fw", fw.path, "--port", port}, true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, fw));
    // Six jobs plus the one repeated check make 7 CRC commands over both boards.
    EXPECT_EQ(sim.countOf(1, "!PART_CRC=") + sim.countOf(2, "!PART_CRC="), 7u);
    // One failed attempt shows in the detailed progress.
    EXPECT_NE(r.out.find("\rUpdating, please wait   0001/0006/0006"), std::string::npos) << r.out;
}

TEST_F(PlovetManual, WrongCrcAlwaysFailsWithStatusOneSlow) {
    auto config = BootSim::dock(0x1030, 2, 0x0101, 300);
    BootSim sim(port, config);
    // kAlways makes every CRC check fail.
    sim.wrongCrc(BootSim::kAlways);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto r = run({"--fw", fw.path, "--port", port, "--no-status"}, false);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The failure starts a line of its own after the progress text.
    EXPECT_NE(r.out.find("\rUpdating, please wait   0%\n" + kFailed), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Device updated successfully."), std::string::npos);
    // The budget equals the number of jobs: the sixth failed attempt ends the upload.
    EXPECT_EQ(sim.countOf(1, "!PART_CRC=") + sim.countOf(2, "!PART_CRC="), 6u);
    // No job passed its check, so no board got a finish command.
    EXPECT_EQ(sim.countOf(1, "!FINISH") + sim.countOf(2, "!FINISH"), 0u);
}

TEST_F(PlovetManual, AcknowledgementFaultsAreRidden) {
    struct Case {
        std::string name;
        std::function<void(BootSim&)> fault;
        bool restarts;  // a record needed two to five sends
    };
    const std::vector<Case> cases = {
        // Resent transmissions inside one send: no restart.
        {"dropped twice", [](BootSim& s) { s.dropAcks(2); }, false},
        {"stale tag", [](BootSim& s) { s.staleTagAcks(1); }, false},
        {"late", [](BootSim& s) { s.lateAcks(1, 700ms); }, false},
        {"untagged", [](BootSim& s) { s.untaggedAcks(true); }, false},
        {"damaged three times", [](BootSim& s) { s.nakRecords(3); }, false},
        // A send that failed all ten transmissions: the second send restarts the job.
        {"damaged ten times", [](BootSim& s) { s.nakRecords(10); }, true},
        {"dropped ten times", [](BootSim& s) { s.dropAcks(10); }, true},
    };
    // Each case gets its own directory, port and simulator, so a fault set for one case does not
    // carry into the next.
    for (const auto& c : cases) {
        tavtest::TempDir d{"pa"};
        std::string p = (d / "ttyUSB0").string();
        auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
        BootSim sim(p, config);
        // The fault is armed before the firmware is made and the updater is started.
        c.fault(sim);
        auto fw = tavtest::makeFirmware(d, "dock.fw", 301, {0x0101});
        auto r = tavtest::runProgram(
            PLOVET_BINARY, {{"--fw", fw.path, "--port", p, "--no-status"}, tavtest::plovetEnv(true), false}, 120s);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
        EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, fw)) << c.name;
        // The restart line shows on stdout exactly for the cases marked as restarting.
        EXPECT_EQ(r.out.find("Restarting upload for board\r\n") != std::string::npos, c.restarts) << c.name << r.out;
        // Six CRC checks in every case: a restarted job still ends in one CRC check.
        EXPECT_EQ(sim.countOf(1, "!PART_CRC=") + sim.countOf(2, "!PART_CRC="), 6u) << c.name;
    }
}

TEST_F(PlovetManual, RecordNeverAcceptedFailsTheUpload) {
    // 1 + 1 is two boards.
    auto config = fastDock(BootSim::dock(0x1030, 1 + 1, 0x0101, 300));
    BootSim sim(port, config);
    // Every transmission answered with "?": each of the 50 sends fails fast.
    sim.nakRecords(BootSim::kAlways);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101}, 1);
    // The 200 s timeout allows for the 50 failing sends.
    auto r = run({"--fw", fw.path, "--port", port, "--no-status"}, true, 200s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\n" + kFailed), std::string::npos) << r.out;
    // The send failure is reported on stdout before the final message.
    EXPECT_NE(r.out.find("Error sending command\r\n"), std::string::npos);
}

TEST_F(PlovetManual, LinkDropsMidUploadAndReturns) {
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    BootSim sim(port, config);
    // Fast counterpart of LinkDropsMidUploadAndReturnsSlow: the link goes after 10 records for 1.5
    // s.
    sim.dropLinkAfterRecords(10, 1500ms);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto r = run({"--fw", fw.path, "--port", port, "--no-status"}, true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, fw));
    EXPECT_NE(r.out.find("Serial port is unavailable"), std::string::npos) << r.out;
    // Success is still reported, whatever was printed about the port in between.
    EXPECT_NE(r.out.find("Device updated successfully.\n"), std::string::npos);
}

TEST_F(PlovetManual, StrayAndShortAnnouncementsAreSkipped) {
    // Board 2 first announces with payloads too short to read; boards 3 and 9 are not
    // part of a two-board model and must get no blocks.
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    config.boards[1].shortAnnouncements = 2;
    // Copied before the stray boards are added, so the flash check covers only boards 1 and 2.
    auto model = config;
    // Boards 3 and 9 carry the same 0x1030, 0x0101 and 300 values as the dock's own boards.
    config.boards.push_back(BootSim::Board{3, 0x1030, 0x0101, 300, 7});
    config.boards.push_back(BootSim::Board{9, 0x1030, 0x0101, 300, 9});
    BootSim sim(port, config);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto r = run({"--fw", fw.path, "--port", port, "--no-status"}, true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, model, fw));
    EXPECT_EQ(sim.countOf(3, ";"), 0u);
    // An empty prefix matches any command, so board 9 received nothing at all.
    EXPECT_EQ(sim.countOf(9, ""), 0u);
}

TEST_F(PlovetManual, NoiseOnTheLineIsSkipped) {
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    BootSim sim(port, config);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    // Started in the background so noise can be written while it runs.
    tavtest::Process plovet(PLOVET_BINARY,
                            {{"--fw", fw.path, "--port", port, "--no-status"}, tavtest::plovetEnv(true), false});
    // Frames too short to hold anything, checksums that are not hex, a short announcement,
    // a board number past the table, a line longer than any buffer, control bytes.
    const std::string noise = "@0|90\r\n@0|9\r\n@|b1\r\n@0001+|zz\r\n" + tavtest::bootFrame(0, 2, '*', "012C103001") +
                              "\r\n" + tavtest::bootFrame(0, 9, '*', "012C1030010199") + "\r\n" +
                              std::string(700, 'A') + "\n\x01\x7f\r\n\r\n";
    // The first burst lands while the updater is still finding the boards.
    sim.sendRaw(noise);  // during detection
    // Waits until a record reaches either board, so the further bursts arrive mid-upload. Board 2
    // gets only a short extra wait once board 1's 30 s have passed.
    ASSERT_TRUE(sim.waitForCommand(1, ";", 30s) || sim.waitForCommand(2, ";", 1s));
    // Three more bursts, 150 ms apart.
    for (int i = 0; i < 3; ++i) {
        sim.sendRaw(noise);
        std::this_thread::sleep_for(150ms);
    }
    auto status = plovet.wait(120s);
    // Collects the remaining output, so out() and err() are complete for the messages below.
    plovet.drain();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << plovet.out() << plovet.err();
    EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, fw));
}

TEST_F(PlovetManual, MissingPortIsTriedTwentyTimes) {
    // No simulator is created, so the port path never exists.
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto started = std::chrono::steady_clock::now();
    auto r = run({"--fw", fw.path, "--port", port}, true);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err,
              "ERROR: Unable to open serial port: No such file or directory\nERROR: Unable to connect to device on "
              "serial port " +
                  port + "\n");
    // 20 attempts, 3 s apart at the time scale of 0.05.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST_F(PlovetManual, PortHeldByAnotherProgramIsReportedAtOnceSlow) {
    BootSim sim(port, BootSim::dock(0x1030, 2, 0x0101, 300));
    // Opened without becoming the controlling terminal, and closed on exec.
    const int other = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // An exclusive lock is taken here, as another program would hold it; if it cannot be had, the
    // test ends at once.
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    // Both an update and --exit-bootloader are tried against the held port. Each must give up with
    // the same two errors.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--fw", fw.path, "--port", port},
                                                                  {"--port", port, "--exit-bootloader"}}) {
        auto started = std::chrono::steady_clock::now();
        auto r = run(args, false);
        EXPECT_EQ(r.status, 255) << args[0];
        EXPECT_EQ(r.err, "ERROR: " + port +
                             " is in use by another program\nERROR: Unable to connect to device on "
                             "serial port " +
                             port + "\n")
            << args[0];
        // No minute of retries against a port someone else keeps.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << args[0];
    }
    // The held lock kept both runs from writing anything to the dock.
    EXPECT_EQ(sim.received(), "");
    ::close(other);
}

TEST_F(PlovetManual, DockThatAppearsWhileTheOpenIsRetriedSlow) {
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto config = BootSim::dock(0x1030, 2, 0x0101, 300);
    // Started before any dock exists; the simulator appears 4 s later, while the open is being
    // retried.
    tavtest::Process plovet(PLOVET_BINARY,
                            {{"--fw", fw.path, "--port", port, "--no-status"}, tavtest::plovetEnv(false), false});
    std::this_thread::sleep_for(4s);
    BootSim sim(port, config);
    auto status = plovet.wait(120s);
    plovet.drain();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << plovet.out() << plovet.err();
    // The retries leave no trace on stderr.
    EXPECT_EQ(plovet.err(), "");
    EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, fw));
}

TEST_F(PlovetManual, ExitBootloader) {
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    BootSim sim(port, config);
    // The firmware file is not read when leaving the bootloader.
    auto r = run({"--port", port, "--exit-bootloader", "--fw", (dir / "missing.fw").string()}, true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The restart lines count down from Board 4 to Board 1.
    EXPECT_EQ(r.out, "plovet v3.00\nPlease wait while device restarts\r\nBoard 4\r\nBoard 3\r\nBoard 2\r\nBoard 1\r\n");
    EXPECT_EQ(r.err, "");
    // Boards 3 and 4 are not part of the two-board dock, yet the simulator records five
    // normal-reboot commands for each of them as well.
    for (int board : {1, 2, 3, 4}) EXPECT_EQ(sim.countOf(board, "!REBOOT_NORMAL"), 5u) << board;
    auto commands = sim.commands();
    ASSERT_FALSE(commands.empty());
    // Commands go out to board 4 first and end with board 1.
    EXPECT_EQ(commands.front().board, 4);
    EXPECT_EQ(commands.back().board, 1);
}

TEST_F(PlovetManual, ExitBootloaderSlow) {
    auto config = BootSim::dock(0x1030, 2, 0x0101, 300);
    BootSim sim(port, config);
    auto started = std::chrono::steady_clock::now();
    auto r = run({"--port", port, "--exit-bootloader"}, false);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "plovet v3.00\nPlease wait while device restarts\r\nBoard 4\r\nBoard 3\r\nBoard 2\r\nBoard 1\r\n");
    for (int board : {1, 2}) EXPECT_EQ(sim.countOf(board, "!REBOOT_NORMAL"), 5u) << board;
    // At real timings the reboot commands take at least 19 s in all.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 19s);
}

}  // namespace
