// The flashable dock double against the real plovet: the port passes from the console
// simulator to the bootloader simulator and back, and the fixture USB tree shows the dock
// re-enumerating in bootloader mode and back in normal mode.
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/bootsim/PlovetRun.h"
#include "support/flashdock/FlashableDock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace std::chrono_literals;
using tavtest::BootSim;
using tavtest::FlashableDock;
using Phase = FlashableDock::Phase;

namespace {

// The service's side of the port, reduced to what these tests need.
class PortClient {
public:
    // O_NOCTTY keeps the tty from becoming a controlling terminal. O_NONBLOCK keeps open and read
    // from waiting, and poll does the waiting instead.
    explicit PortClient(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~PortClient() { close(); }
    bool open() const { return fd_ >= 0; }
    // Safe to call twice, since fd_ is reset to -1 after the first close.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // A short or failed write fails the test at once.
    void send(const std::string& text) { ASSERT_EQ(::write(fd_, text.data(), text.size()), ssize_t(text.size())); }
    // Everything read is kept in seen_ and searched as a whole. Text received during an earlier
    // call still matches, and so does a match split across reads.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (seen_.find(text) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            // A poll timeout or error goes round again, and the loop ends only once the deadline
            // passes.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[1024];
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // A read of 0 or -1, such as EAGAIN, adds nothing.
            if (n > 0) seen_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

private:
    int fd_ = -1;
    std::string seen_;
};

class FlashDock : public ::testing::Test {
protected:
    tavtest::TempDir dir{"fk"};
    tavtest::UsbTree usb{dir.path()};

    // Short bootloader delays keep re-enumeration well inside the tests' waits, such as 10 s for
    // the return to Console.
    static FlashableDock::Options options() {
        FlashableDock::Options o;
        o.boot.announceInterval = 50ms;
        o.boot.switchDelay = 50ms;
        o.boot.reenumerateDelay = 300ms;
        return o;
    }

    // What the service does with the port: stream, then stop the stream. The identity
    // record streamed carries the firmware version the boards run.
    static void consoleStreams(const FlashableDock& dock, const std::string& version) {
        // A fresh PortClient per call starts with an empty seen_, so a version streamed earlier
        // cannot satisfy this check.
        PortClient port(dock.linkPath());
        ASSERT_TRUE(port.open());
        port.send("stream 1000\r\n");
        EXPECT_TRUE(port.waitFor("B uptime=", 5s));
        // The surrounding spaces keep "3.00" from matching a longer version text.
        EXPECT_TRUE(port.waitFor(" fw=" + version + " ", 5s)) << version;
        port.send("q\r\n");
    }

    std::optional<std::string> hubManufacturer(const FlashableDock& dock) {
        auto file = usb.devicesDir() / dock.busPath() / "manufacturer";
        // Bootloader-mode hubs have no manufacturer file, hence nullopt.
        if (!std::filesystem::exists(file)) return std::nullopt;
        auto text = tavtest::readFile(file);
        // Drops the newline that UsbTree appends to every attribute.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    std::string adapterSerial(const FlashableDock& dock) {
        // ".4" is the adapter's port under the default controlPort.
        auto text = tavtest::readFile(usb.devicesDir() / (dock.busPath() + ".4") / "serial");
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    tavtest::RunResult plovet(std::vector<std::string> args) {
        return tavtest::runProgram(PLOVET_BINARY, {std::move(args), tavtest::plovetEnv(true), false}, 60s);
    }
};

TEST_F(FlashDock, InstallFromTheConsoleReenumeratesAndComesBack) {
    FlashableDock dock(usb, options());
    consoleStreams(dock, "3.00");
    EXPECT_EQ(hubManufacturer(dock), "Quorvex Inc.");
    // A firmware for board type 0x0101 at version 301, which the console later reports as "3.01".
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});

    tavtest::Process run(PLOVET_BINARY,
                         {{"--fw", fw.path, "--port", dock.linkPath(), "--bootloader", "--no-status", "--force"},
                          tavtest::plovetEnv(true),
                          false});
    ASSERT_TRUE(dock.waitForPhase(Phase::Bootloader, 20s));
    // In the bootloader the hubs lose their strings, but the adapter keeps its serial, so the dock
    // keeps one id.
    EXPECT_EQ(hubManufacturer(dock), std::nullopt);
    EXPECT_EQ(adapterSerial(dock), "FT12AB34");
    ASSERT_EQ(run.wait(60s), 0) << run.out() << run.err();
    EXPECT_NE(run.out().find("Device updated successfully."), std::string::npos);

    ASSERT_TRUE(dock.waitForPhase(Phase::Console, 10s));
    EXPECT_EQ(hubManufacturer(dock), "Quorvex Inc.");
    EXPECT_EQ(adapterSerial(dock), "FT12AB34");
    EXPECT_EQ(dock.phases(), (std::vector<Phase>{Phase::Console, Phase::Updater, Phase::Switching, Phase::Bootloader,
                                                 Phase::Restarting, Phase::Console}));
    EXPECT_EQ(dock.restarts(), 1);
    EXPECT_EQ(dock.bootloader().switches(), 1u);
    EXPECT_TRUE(tavtest::flashHoldsFirmware(dock.bootloader(), dock.bootConfig(), fw));
    // The console simulator never saw the updater's lines, and answers again.
    for (const auto& line : dock.console().commands()) EXPECT_TRUE(line == "stream 1000" || line == "q") << line;
    // It reports the version it was flashed with.
    consoleStreams(dock, "3.01");
}

TEST_F(FlashDock, FailedUploadStaysInTheBootloaderUntilTheBoardsAreToldToLeave) {
    FlashableDock dock(usb, options());
    // Every upload gets a wrong CRC, so plovet fails with status 1 and nothing is flashed.
    dock.bootloader().wrongCrc(BootSim::kAlways);
    auto fw = tavtest::makeFirmware(dir, "dock.fw", 301, {0x0101});
    auto failed = plovet({"--fw", fw.path, "--port", dock.linkPath(), "--bootloader", "--no-status", "--force"});
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
    EXPECT_EQ(dock.phase(), Phase::Bootloader);
    // No restart follows on its own within 300 ms, so the boards stay in the bootloader until told
    // to leave.
    EXPECT_FALSE(dock.waitForPhase(Phase::Restarting, 300ms));
    EXPECT_EQ(hubManufacturer(dock), std::nullopt);

    auto left = plovet({"--port", dock.linkPath(), "--exit-bootloader"});
    EXPECT_EQ(left.status, 0) << left.out << left.err;
    ASSERT_TRUE(dock.waitForPhase(Phase::Console, 10s));
    EXPECT_EQ(hubManufacturer(dock), "Quorvex Inc.");
    EXPECT_EQ(dock.restarts(), 1);
    // Requires at least five "!REBOOT_NORMAL" messages in the bootloader's count.
    EXPECT_GE(dock.bootloader().countOf(1, "!REBOOT_NORMAL"), 5u);
    // Nothing was flashed: the version stays.
    consoleStreams(dock, "3.00");
}

TEST_F(FlashDock, UpdaterThatNeverSwitchesHandsTheConsoleBack) {
    FlashableDock dock(usb, options());
    // The service's port is still open when the updater starts (its last close can come late).
    PortClient service(dock.linkPath());
    ASSERT_TRUE(service.open());
    // Waits until the dock holds the port for the open service client before the updater starts.
    ASSERT_TRUE(dock.waitUntilHeld(5s));
    auto r = plovet({"--port", dock.linkPath(), "--exit-bootloader"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The bootloader was never entered, and the still-open service port keeps the dock in Updater.
    EXPECT_EQ(dock.phase(), Phase::Updater);
    service.close();
    ASSERT_TRUE(dock.waitForPhase(Phase::Console, 5s));
    EXPECT_EQ(dock.phases(), (std::vector<Phase>{Phase::Console, Phase::Updater, Phase::Console}));
    // Closing the last client hands the port back to the console without a restart or
    // re-enumeration.
    EXPECT_EQ(dock.restarts(), 0);
    EXPECT_EQ(hubManufacturer(dock), "Quorvex Inc.");
    // No line of the updater reached the console simulator.
    EXPECT_EQ(dock.console().commands().size(), 0u);
    consoleStreams(dock, "3.00");
}

}  // namespace
