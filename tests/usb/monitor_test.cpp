#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/TempDir.h"
#include "support/usb/UsbTree.h"
#include "usb/UsbMonitor.h"

#include <asio/executor_work_guard.hpp>

namespace tavrel::usb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

class UsbMonitorTest : public ::testing::Test {
protected:
    // Runs the loop for the time and returns how many callbacks ran in it.
    size_t runFor(std::chrono::milliseconds duration) {
        const size_t before = calls.size();
        io.restart();
        io.run_for(duration);
        return calls.size() - before;
    }

    // Starts the monitor and lets the start-up notices settle into their one callback.
    void startAndSettle() {
        monitor.start();
        ASSERT_EQ(runFor(1000ms), 1u) << "start-up notices give one callback";
    }

    void touchDev(const std::string& name) { tavtest::writeFile(tree.devRoot() / name, ""); }

    tavtest::TempDir dir;
    tavtest::UsbTree tree{dir.path()};
    asio::io_context io;
    // Keeps run_for() running its whole time even when nothing is queued.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<Clock::time_point> calls;
    // A fixture tree also keeps the host's own USB hotplug out of these tests.
    const Roots roots{tree.sysRoot(), tree.devRoot(), true};
    UsbMonitor monitor{io, roots, [this] { calls.push_back(Clock::now()); }};
};

TEST_F(UsbMonitorTest, StartUpNoticesGiveOneCallbackAfterTheDebounce) {
    const auto started = Clock::now();
    monitor.start();
    EXPECT_EQ(runFor(1500ms), 1u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_GE(calls[0] - started, 300ms);
    EXPECT_LT(calls[0] - started, 1200ms);
}

TEST_F(UsbMonitorTest, PluggingADockGivesOneCallbackAfterTheLastNotice) {
    startAndSettle();
    tree.addDock(1, "2", "FT1", "ttyUSB0");
    tavtest::writeFile(tree.devRoot() / "ttyUSB0", "");
    const auto last = Clock::now();
    EXPECT_EQ(runFor(1200ms), 1u);
    ASSERT_FALSE(calls.empty());
    EXPECT_GE(calls.back() - last, 300ms);

    tree.remove("1-2");
    fs::remove(tree.devRoot() / "ttyUSB0");
    EXPECT_EQ(runFor(1200ms), 1u);
}

TEST_F(UsbMonitorTest, NoticesInsideTheWindowPushTheCallbackBack) {
    startAndSettle();
    const auto first = Clock::now();
    Clock::time_point last;
    for (int i = 0; i < 6; ++i) {  // a notice every 200 ms for one second
        touchDev("ttyUSB" + std::to_string(i));
        last = Clock::now();
        EXPECT_EQ(runFor(200ms), 0u) << "notice " << i;
    }
    EXPECT_EQ(runFor(1000ms), 1u);
    ASSERT_FALSE(calls.empty());
    EXPECT_GE(calls.back() - last, 300ms);
    EXPECT_GE(calls.back() - first, 1300ms);
}

TEST_F(UsbMonitorTest, ATreeThatNeverQuietensIsStillRescannedEveryTwoSeconds) {
    startAndSettle();
    const auto first = Clock::now();
    Clock::time_point last;
    for (int i = 0; i < 25; ++i) {  // a tty node churning every 200 ms for five seconds
        if (i % 2 == 0) {
            touchDev("ttyACM0");
        } else {
            fs::remove(tree.devRoot() / "ttyACM0");
        }
        last = Clock::now();
        runFor(200ms);
    }
    ASSERT_GE(calls.size(), 3u) << "start-up, then at least two during the churn";
    EXPECT_GE(calls[1] - first, 2000ms);
    EXPECT_LT(calls[1] - first, 2600ms);
    EXPECT_GE(calls[2] - calls[1], 2000ms);
    EXPECT_LT(calls[2] - calls[1], 2600ms);
    // Once it is quiet, the usual 300 ms after the last notice.
    EXPECT_EQ(runFor(1000ms), 1u);
    EXPECT_GE(calls.back() - last, 300ms);
}

TEST_F(UsbMonitorTest, WatchesOnlyTheRightNames) {
    touchDev("ttyUSB0");
    startAndSettle();
    // Traffic on a control port is no hotplug: writes, reads, closes.
    for (int i = 0; i < 20; ++i) {
        std::ofstream(tree.devRoot() / "ttyUSB0", std::ios::app) << "settings_display\r\n";
        std::ifstream in(tree.devRoot() / "ttyUSB0");
        std::string line;
        std::getline(in, line);
    }
    // Nodes that are not serial ports, and hidden staging in the device list.
    touchDev("sda1");
    fs::create_directories(tree.devicesDir() / ".staging");
    EXPECT_EQ(runFor(800ms), 0u);

    // A node's attributes changing (permissions given by the system) counts.
    fs::permissions(tree.devRoot() / "ttyUSB0", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(runFor(1000ms), 1u);
    // So do renames, in either folder.
    fs::rename(tree.devRoot() / "ttyUSB0", tree.devRoot() / "ttyUSB1");
    EXPECT_EQ(runFor(1000ms), 1u);
    fs::create_directories(tree.root() / "elsewhere");
    fs::rename(tree.root() / "elsewhere", tree.devicesDir() / "3-1");
    EXPECT_EQ(runFor(1000ms), 1u);
}

TEST_F(UsbMonitorTest, StopDropsAPendingChangeAndNeverHangs) {
    startAndSettle();
    touchDev("ttyUSB0");
    runFor(100ms);
    const auto before = Clock::now();
    monitor.stop();
    EXPECT_LT(Clock::now() - before, 500ms);
    touchDev("ttyUSB1");  // not watched any more
    EXPECT_EQ(runFor(800ms), 0u);
}

TEST_F(UsbMonitorTest, StartAndStopInAnyOrder) {
    monitor.stop();  // before start
    monitor.stop();
    auto before = Clock::now();
    monitor.start();
    monitor.start();  // already running: returns at once
    EXPECT_LT(Clock::now() - before, 1000ms);
    monitor.stop();  // straight after start, before the loop handled anything
    monitor.stop();
    EXPECT_EQ(runFor(600ms), 0u);

    // A stopped monitor starts again like a new one.
    monitor.start();
    EXPECT_EQ(runFor(1000ms), 1u);
    touchDev("ttyUSB0");
    EXPECT_EQ(runFor(1000ms), 1u);
}

TEST_F(UsbMonitorTest, EmptyCallbackIsHarmless) {
    UsbMonitor quiet(io, roots, nullptr);
    quiet.start();
    touchDev("ttyUSB0");
    io.run_for(800ms);
    quiet.stop();
}

TEST_F(UsbMonitorTest, DestroyedWhileNoticesAreQueued) {
    {
        UsbMonitor shortLived(io, roots, [this] { calls.push_back(Clock::now()); });
        shortLived.start();
        touchDev("ttyUSB0");
        std::this_thread::sleep_for(100ms);  // notices wait unrun on the loop
    }
    // What is left on the loop must not touch the monitor that is gone.
    EXPECT_EQ(runFor(600ms), 0u);
}

TEST(UsbMonitor, CountsOnlyUsbDeviceAndTtyArrivalsAndRemovals) {
    const auto uevent = [](std::initializer_list<std::string> fields) {
        std::string message = "header@/devices/pci0000:00/usb1/1-2";
        for (const auto& field : fields) message += std::string(1, '\0') + field;
        return message;
    };
    struct Case {
        std::string message;
        bool counts;
    };
    const Case cases[] = {
        {uevent({"ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_device", "BUSNUM=001"}), true},
        {uevent({"ACTION=remove", "DEVPATH=/x", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}), true},
        {uevent({"ACTION=add", "SUBSYSTEM=tty", "DEVNAME=ttyUSB0"}), true},
        {uevent({"ACTION=remove", "SUBSYSTEM=tty"}) + std::string(1, '\0'), true},
        {uevent({"ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_interface"}), false},
        {uevent({"ACTION=bind", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}), false},
        {uevent({"ACTION=change", "SUBSYSTEM=tty"}), false},
        {uevent({"ACTION=add", "SUBSYSTEM=block", "DEVTYPE=disk"}), false},
        {uevent({"ACTION=add", "SUBSYSTEM=usbmisc"}), false},
        {uevent({"SUBSYSTEM=tty"}), false},
        {"add@/devices/x", false},
        {"", false},
        {std::string(1, '\0'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isHotplugUevent(c.message), c.counts) << c.message.size();
}

TEST(UsbMonitor, StartsWhileOneFolderCanBeWatchedAndSaysWhyWhenNoneCan) {
    struct Case {
        bool sys;
        bool dev;
        std::string why;  // empty: starts and gives the start-up callback
    };
    const Case cases[] = {
        {true, true, ""},
        {false, true, ""},
        {true, false, ""},
        {false, false,
         "cannot watch <dir>/dev: No such file or directory; "
         "cannot watch <dir>/sys/bus/usb/devices: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sys) + std::to_string(c.dev));
        tavtest::TempDir dir;
        if (c.sys) fs::create_directories(dir.path() / "sys/bus/usb/devices");
        if (c.dev) fs::create_directories(dir.path() / "dev");
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        int calls = 0;
        UsbMonitor monitor(io, Roots{dir.path() / "sys", dir.path() / "dev", true}, [&] { ++calls; });
        if (c.why.empty()) {
            EXPECT_NO_THROW(monitor.start());
        } else {
            std::string why = c.why;
            for (std::size_t at; (at = why.find("<dir>")) != std::string::npos;) why.replace(at, 5, dir.str());
            try {
                monitor.start();
                ADD_FAILURE() << "started with nothing to watch";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), why);
            }
        }
        io.run_for(800ms);
        monitor.stop();
        EXPECT_EQ(calls, c.why.empty() ? 1 : 0);
        // A folder that appears later is watched by the next start.
        fs::create_directories(dir.path() / "dev");
        EXPECT_NO_THROW(monitor.start());
        monitor.stop();
    }
}

}  // namespace
}  // namespace tavrel::usb
