// The serial link on a pseudo-terminal: line settings, raw bytes both ways, one
// write at a time, close and failure reporting.
#include "dock/DockManager.h"
#include "dock/SerialLink.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Log.h"
#include "support/CapturedLog.h"
#include "support/Pty.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using tavrel::SerialLink;
using Clock = std::chrono::steady_clock;

// Pairs a pseudo-terminal with a link on its slave path. The link is created but not opened, and
// the bench collects what the link reads, what it writes and its errors.
struct Bench {
    Bench() {
        // The data callback appends to received before forwarding to onData, so received is
        // complete even when onData closes the link.
        link = SerialLink::create(
            io, pty.slavePath(),
            [this](std::string_view bytes) {
                received += bytes;
                if (onData) onData(bytes);
            },
            [this](const std::error_code& ec) { errors.push_back(ec); });
    }
    // close runs before any member is destroyed. Members then go in reverse order, so io outlives
    // both the link and the terminal.
    ~Bench() { link->close(); }

    // Runs the loop until `done` or the time is up; collects what the link wrote.
    template <typename Done>
    bool runUntil(Done done, std::chrono::milliseconds timeout = 2s) {
        // Each turn runs the loop for 2 ms, then drains the master side for 1 ms. Draining is what
        // lets large writes from the link complete. The result is false if the time runs out
        // before done().
        const auto end = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() >= end) return false;
            io.run_for(2ms);
            written += pty.read(1ms);
        }
        return true;
    }
    void run(std::chrono::milliseconds time) {
        // The predicate never succeeds, so the loop runs for the whole time and the false result
        // is ignored.
        runUntil([] { return false; }, time);
    }

    asio::io_context io;
    tavtest::Pty pty;
    std::shared_ptr<SerialLink> link;
    std::function<void(std::string_view)> onData;
    std::string received;
    std::string written;
    std::vector<std::error_code> errors;
};

// Every setting below is first set the wrong way on the terminal (9600 baud, parity, two stop
// bits, flow control, line editing, echo, signals and output processing), so open has to clear
// each one.
TEST(Serial, OpenSetsRawEightNoneOneAt115200) {
    Bench b;
    termios before{};
    ASSERT_EQ(tcgetattr(b.pty.masterFd(), &before), 0);
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    before.c_cflag |= PARENB | CSTOPB | CRTSCTS;
    before.c_iflag |= IXON | ICRNL;
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(tcsetattr(b.pty.masterFd(), TCSANOW, &before), 0);

    // open returns an error_code, so a false result means success.
    ASSERT_FALSE(b.link->open(115200));
    EXPECT_TRUE(b.link->isOpen());
    EXPECT_EQ(b.link->path(), b.pty.slavePath());
    termios after{};
    ASSERT_EQ(tcgetattr(b.pty.masterFd(), &after), 0);
    EXPECT_EQ(cfgetospeed(&after), B115200);
    EXPECT_EQ(cfgetispeed(&after), B115200);
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(after.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(after.c_oflag & OPOST, 0u);

    // Bytes pass unchanged both ways: no line-end translation, no signals, no echo.
    const std::string in("x\ry\n\x03\x7f\xff", 7);
    ASSERT_TRUE(b.pty.write(in));
    EXPECT_TRUE(b.runUntil([&] { return b.received.size() >= in.size(); }));
    EXPECT_EQ(b.received, in);
    // The bare LF must arrive without a CR added, since output processing is off.
    b.link->write("a\nb\r\n");
    EXPECT_TRUE(b.runUntil([&] { return b.written.size() >= 5; }));
    EXPECT_EQ(b.written, "a\nb\r\n");
    EXPECT_TRUE(b.errors.empty());
}

// Every descriptor open on the slave path must carry close-on-exec.
TEST(Serial, ChildProcessesDoNotInheritThePort) {
    Bench b;
    ASSERT_FALSE(b.link->open(115200));
    int found = 0;
    // Walks this process's own descriptor table. read_symlink takes an error_code so entries that
    // cannot be read are skipped instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string() != b.pty.slavePath()) continue;
        const int fd = std::stoi(entry.path().filename().string());
        ++found;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    }
    EXPECT_GE(found, 2);  // the simulator's own slave side and ours
}

// Bytes already waiting in the terminal when the port opens are discarded by open.
TEST(Serial, BytesFromBeforeTheOpeningAreDropped) {
    Bench b;
    ASSERT_TRUE(b.pty.write("stale bytes\r\n"));
    ASSERT_FALSE(b.link->open(115200));
    // 50 ms gives any stale bytes time to arrive; none may.
    b.run(50ms);
    EXPECT_EQ(b.received, "");
    ASSERT_TRUE(b.pty.write("fresh"));
    EXPECT_TRUE(b.runUntil([&] { return b.received == "fresh"; }));
}

// The open result is the only report of a failed open. The error callback stays silent, and a
// later write and close do nothing.
TEST(Serial, AFailedOpenReportsOnlyByItsResult) {
    tavtest::TempDir dir;
    asio::io_context io;
    int errors = 0;
    auto link = SerialLink::create(
        io, (dir / "ttyUSB9").string(), [](std::string_view) {}, [&](const std::error_code&) { ++errors; });
    const auto ec = link->open(115200);
    // The path lies in a new temporary directory, so it does not exist.
    EXPECT_EQ(ec.value(), ENOENT) << ec.message();
    EXPECT_EQ(ec.message(), "No such file or directory");
    EXPECT_FALSE(link->isOpen());
    link->write("bd\r\n");  // dropped
    link->close();
    // Gives any callback that might have been queued a chance to run.
    io.run_for(20ms);
    EXPECT_EQ(errors, 0);
}

TEST(Serial, WritesGoWholeAndInOrderOneAtATime) {
    Bench b;
    b.link->write("early");  // before the opening: dropped
    ASSERT_FALSE(b.link->open(115200));
    b.link->write("");  // nothing to write: no write started
    // Larger than the terminal's buffer, so the first write is still going when
    // the next ones are queued.
    std::string big;
    // About 200 KB in total, built so that the later writes must queue behind an unfinished one.
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
    b.link->write(big);
    b.link->write("second\r\n");
    b.link->write("third\r\n");
    const std::string all = big + "second\r\nthird\r\n";
    // runUntil keeps draining the master side, which lets the big write progress, so the long
    // timeout is needed.
    EXPECT_TRUE(b.runUntil([&] { return b.written.size() >= all.size(); }, 10s));
    // The strings are compared inside EXPECT_TRUE so a failure prints only their sizes, not
    // hundreds of kilobytes.
    EXPECT_TRUE(b.written == all) << b.written.size() << " of " << all.size();
    EXPECT_TRUE(b.errors.empty());
}

TEST(Serial, CloseInsideOnDataStopsTheReadLoop) {
    Bench b;
    ASSERT_FALSE(b.link->open(115200));
    int calls = 0;
    // The first delivery closes the link from inside its own data callback.
    b.onData = [&](std::string_view) {
        ++calls;
        b.link->close();
    };
    ASSERT_TRUE(b.pty.write("one"));
    EXPECT_TRUE(b.runUntil([&] { return calls == 1; }));
    // Data arriving after that close must never be delivered.
    ASSERT_TRUE(b.pty.write("two"));
    b.run(100ms);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(b.errors.empty());
    EXPECT_FALSE(b.link->isOpen());
    // Writes after close are dropped, so nothing reaches the master side.
    b.link->write("after");
    b.run(30ms);
    EXPECT_EQ(b.written, "");
}

TEST(Serial, CloseWithAReadAndAWritePendingCallsNothing) {
    Bench b;
    ASSERT_FALSE(b.link->open(115200));
    // Nobody reads the other side, so this write stays pending.
    b.link->write(std::string(1 << 20, 'w'));
    b.io.run_for(20ms);
    // The weak pointer watches the link's ownership while the aborted operations complete.
    std::weak_ptr<SerialLink> weak = b.link;
    b.link->close();
    // The aborted read and write complete here without calling either callback.
    b.io.run_for(50ms);
    ASSERT_TRUE(b.pty.write("late"));
    b.io.run_for(50ms);
    EXPECT_TRUE(b.errors.empty());
    EXPECT_EQ(b.received, "");
    // The completions have run: only the owner holds the link now.
    EXPECT_EQ(weak.use_count(), 1);
}

TEST(Serial, UnplugIsReportedExactlyOnce) {
    Bench b;
    ASSERT_FALSE(b.link->open(115200));
    b.link->write(std::string(1 << 20, 'w'));  // a write fails with the read
    b.io.run_for(20ms);
    // The terminal hangs up, failing the pending read and write.
    b.pty.unplug();
    EXPECT_TRUE(b.runUntil([&] { return !b.errors.empty(); }));
    // Extra time for a second failure report, which must never come.
    b.run(100ms);
    ASSERT_EQ(b.errors.size(), 1u);
    // The single reported code holds a real error.
    EXPECT_TRUE(b.errors[0]);
    EXPECT_FALSE(b.link->isOpen());
    b.link->write("after");  // dropped quietly
    // Closing after the failure adds no report.
    b.link->close();
    b.run(30ms);
    EXPECT_EQ(b.errors.size(), 1u);
}

TEST(Serial, ADroppedLinkLivesUntilItsCompletionsHaveRun) {
    Bench b;
    ASSERT_FALSE(b.link->open(115200));
    std::weak_ptr<SerialLink> weak = b.link;
    b.link->write("bye\r\n");
    // The opened link is moved out. A never-opened link with no callbacks takes its place, so the
    // bench's destructor closes that one instead.
    auto held = std::move(b.link);
    b.link = SerialLink::create(b.io, "/nonexistent", nullptr, nullptr);
    // close aborts the pending read and write, whose handlers still share ownership of the link.
    held->close();
    held.reset();
    EXPECT_FALSE(weak.expired());  // the aborted read and write still hold it
    b.io.run_for(50ms);
    // Once the loop has run the aborted handlers, their shares are gone and the link is destroyed.
    EXPECT_TRUE(weak.expired());
}

// Another program's hold on a port: its own descriptor with an exclusive lock.
struct HeldPort {
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal. fd is -1 if
    // the open fails.
    explicit HeldPort(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~HeldPort() {
        if (fd >= 0) ::close(fd);
    }
    // A non-blocking exclusive flock. It fails at once, with errno EWOULDBLOCK, while another
    // descriptor holds the lock.
    bool lock() const { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }
    int fd;
};

TEST(Serial, APortHeldByAnotherProgramIsRefusedAndLeftAsItIs) {
    Bench b;
    HeldPort other(b.pty.slavePath());
    ASSERT_TRUE(other.lock());
    // The terminal is first set to 9600 baud with line editing and echo, to show that a refused
    // open leaves these settings as they were.
    termios before{};
    ASSERT_EQ(tcgetattr(b.pty.masterFd(), &before), 0);
    cfsetospeed(&before, B9600);
    before.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(b.pty.masterFd(), TCSANOW, &before), 0);

    const std::error_code ec = b.link->open(115200);
    // The SerialError::inUse enumerator compares directly with the returned error_code.
    EXPECT_EQ(ec, tavrel::SerialError::inUse);
    EXPECT_EQ(ec.message(), "in use by another program");
    EXPECT_FALSE(b.link->isOpen());
    termios after{};
    ASSERT_EQ(tcgetattr(b.pty.masterFd(), &after), 0);
    EXPECT_EQ(cfgetospeed(&after), B9600);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    b.run(20ms);
    EXPECT_TRUE(b.errors.empty());

    // Once the other program lets go, a new link opens.
    ::close(std::exchange(other.fd, -1));
    auto again = SerialLink::create(
        b.io, b.pty.slavePath(), [](std::string_view) {}, [](const std::error_code&) {});
    EXPECT_FALSE(again->open(115200));
    again->close();
}

TEST(Serial, TheLockIsHeldWhileOpenAndDroppedByCloseOrFailure) {
    {
        Bench b;
        ASSERT_FALSE(b.link->open(115200));
        HeldPort other(b.pty.slavePath());
        EXPECT_FALSE(other.lock());
        // errno is the one left by the failed flock.
        EXPECT_EQ(errno, EWOULDBLOCK);
        // Free at once for the next program, however long the closer thread takes.
        b.link->close();
        // The lock is free immediately after close returns.
        EXPECT_TRUE(other.lock());
    }
    {
        Bench b;
        ASSERT_FALSE(b.link->open(115200));
        HeldPort other(b.pty.slavePath());
        EXPECT_FALSE(other.lock());
        // The terminal hangs up under the link: its failure lets go of the port too.
        b.pty.unplug();
        ASSERT_TRUE(b.runUntil([&] { return !b.errors.empty(); }));
        // The unplug error also released the lock.
        EXPECT_TRUE(other.lock());
    }
}

// Stands in for the serial driver's ioctl: answers TIOCGSERIAL with `flags` and keeps
// what TIOCSSERIAL asks for.
struct FakeDriver {
    // ioctl is a static member so it can be stored in tavrel::serialIoctl. The state it reads and
    // records is static as well.
    static inline bool accept = true;
    static inline int flags = 0;
    static inline std::vector<std::pair<int, serial_struct>> sets;
    static inline int gets = 0;
    // When refusing, every request fails with ENOTTY. A get fills a zeroed struct with the current
    // flags and fixed baud_base and FIFO values, so a later set can be checked for passing them
    // back unchanged. A set is recorded with its descriptor, and any other request fails with
    // EINVAL.
    static int ioctl(int fd, unsigned long request, void* arg) {
        if (!accept) {
            errno = ENOTTY;
            return -1;
        }
        auto* serial = static_cast<serial_struct*>(arg);
        if (request == TIOCGSERIAL) {
            ++gets;
            *serial = serial_struct{};
            serial->flags = flags;
            serial->baud_base = 3000000;
            serial->xmit_fifo_size = 256;
            return 0;
        }
        if (request == TIOCSSERIAL) {
            sets.emplace_back(fd, *serial);
            return 0;
        }
        errno = EINVAL;
        return -1;
    }
    // Resets all the static state and installs the hook. saved is initialised before this body
    // runs, so it holds the previous hook.
    FakeDriver(bool accepting, int initialFlags) {
        accept = accepting;
        flags = initialFlags;
        sets.clear();
        gets = 0;
        tavrel::serialIoctl = &FakeDriver::ioctl;
    }
    // The previous hook is restored, so later tests use the real ioctl again.
    ~FakeDriver() { tavrel::serialIoctl = saved; }
    tavrel::SerialIoctl saved = tavrel::serialIoctl;
};

TEST(Serial, LowLatencyModeIsAskedForOnEveryOpening) {
    // A driver that takes the call: the flag is added and nothing else changes.
    {
        // ASYNC_SKIP_TEST is already set, to show that existing flags are kept while
        // ASYNC_LOW_LATENCY is added.
        FakeDriver driver(true, ASYNC_SKIP_TEST);
        Bench b;
        ASSERT_FALSE(b.link->open(115200));
        ASSERT_EQ(FakeDriver::sets.size(), 1u);
        const auto& [fd, set] = FakeDriver::sets.front();
        EXPECT_EQ(set.flags, ASYNC_SKIP_TEST | ASYNC_LOW_LATENCY);
        EXPECT_EQ(set.baud_base, 3000000);
        EXPECT_EQ(set.xmit_fifo_size, 256);
        // Asked on the link's own descriptor.
        EXPECT_EQ(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(), b.pty.slavePath());
        b.link->close();
        // A new opening asks again.
        auto again = SerialLink::create(
            b.io, b.pty.slavePath(), [](std::string_view) {}, [](const std::error_code&) {});
        ASSERT_FALSE(again->open(115200));
        EXPECT_EQ(FakeDriver::sets.size(), 2u);
        again->close();
    }
    // Already in the mode: nothing to set.
    {
        FakeDriver driver(true, ASYNC_LOW_LATENCY);
        // The fake ignores the descriptor. With the flag already set, exactly one get and no set
        // happen, and no error is returned.
        EXPECT_FALSE(tavrel::setLowLatency(0));
        EXPECT_EQ(FakeDriver::gets, 1);
        EXPECT_TRUE(FakeDriver::sets.empty());
    }
    // A driver that refuses: its reason comes back.
    {
        FakeDriver driver(false, 0);
        // The driver's errno comes back under the system category.
        EXPECT_EQ(tavrel::setLowLatency(0), std::error_code(ENOTTY, std::system_category()));
    }
}

TEST(Serial, APseudoTerminalRefusesLowLatencyAndTheLinkWorksAsBefore) {
    Bench b;
    // A real pseudo-terminal refuses, so setLowLatency returns an error.
    EXPECT_TRUE(tavrel::setLowLatency(b.pty.masterFd()));
    tavtest::CapturedLog log;
    tavrel::log::setVerbose(true);
    // Verbose logging is on during the open so its message about the refused mode is captured. The
    // open still succeeds.
    ASSERT_FALSE(b.link->open(115200));
    tavrel::log::setVerbose(false);
    EXPECT_TRUE(log.contains("Serial port " + b.pty.slavePath() + ": no low-latency mode: ")) << log.str();
    b.link->write("bd\r\n");
    ASSERT_TRUE(b.pty.write(">>"));
    EXPECT_TRUE(b.runUntil([&] { return b.received == ">>" && b.written == "bd\r\n"; }));
    EXPECT_TRUE(b.errors.empty());
}

TEST(ControlPort, HeldByAnotherProgramIsAnErrorLoggedOnce) {
    asio::io_context io;
    tavrel::DockManager::Setup setup;
    std::vector<std::string> notified;
    // Notified method names are collected, but no check here uses them.
    setup.notify = [&](const std::string& method, const nlohmann::json&) { notified.push_back(method); };
    tavrel::DockManager manager(io, setup);
    tavtest::CapturedLog log;
    tavtest::TempDir dir;
    tavtest::Pty pty((dir / "ttyUSB0").string());
    tavrel::usb::Dock dock;
    dock.id = "A";
    dock.product = "Casklet 16";
    tavrel::usb::ControlPort control;
    control.tty = pty.linkPath();
    control.device.vendorId = "0403";
    control.device.serialNumber = "S1";
    dock.control = control;

    HeldPort other(pty.slavePath());
    ASSERT_TRUE(other.lock());
    // The first scan with the lock held creates the dock entry in the Error state with no link.
    manager.update({dock});
    ASSERT_NE(manager.find("A"), nullptr);
    EXPECT_EQ(tavrel::AttachedDock::ForTests{*manager.find("A")}.serialState(), tavrel::SerialState::Error);
    EXPECT_EQ(tavrel::AttachedDock::ForTests{*manager.find("A")}.serialError(), "in use by another program");
    EXPECT_FALSE(manager.find("A")->link());
    // Exactly one WARN line for the refused open.
    EXPECT_EQ(log.count("WARN  Dock A: cannot open " + pty.linkPath() + ": in use by another program\n"), 1u)
        << log.str();
    // Tried again on the next scan, quietly while the other program holds on.
    manager.update({dock});
    // The second refused attempt adds no log line.
    EXPECT_EQ(log.count("cannot open"), 1u) << log.str();
    EXPECT_EQ(tavrel::AttachedDock::ForTests{*manager.find("A")}.serialState(), tavrel::SerialState::Error);

    ::close(std::exchange(other.fd, -1));
    manager.update({dock});
    EXPECT_EQ(tavrel::AttachedDock::ForTests{*manager.find("A")}.serialState(), tavrel::SerialState::Open);
    EXPECT_TRUE(manager.find("A")->link());
    // The manager is stopped before the io context and the terminal go out of scope.
    manager.stop();
}

}  // namespace
