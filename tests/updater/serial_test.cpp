/*
 * Tests the updater's serial layer: line assembly, the received-line queue, the clock helpers,
 * port discovery, opening, locking and reopening ports, and the low-latency request. Ports are
 * pseudo-terminal pairs behind symlinks (LinkedPty), which can be unplugged and plugged again to
 * mimic a dock that re-enumerates. FakeDriver replaces the serial_ioctl hook with a function that
 * answers TIOCGSERIAL and records TIOCSSERIAL, and restores the previous hook when it leaves
 * scope.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/serial.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "Clock.h"
#include "Serial.h"
#include "support/TempDir.h"

using namespace plovet;

namespace {

// Feeds each string to a single LineAssembler as a separate read, so partial lines carry over
// between reads, and collects the completed lines in order.
std::vector<std::string> assemble(const std::vector<std::string>& reads) {
    LineAssembler assembler;
    std::vector<std::string> lines;
    for (const auto& r : reads) assembler.feed(r.data(), r.size(), [&](std::string l) { lines.push_back(l); });
    return lines;
}

}  // namespace

// A line ends at '\n'. Trailing control and high bytes are trimmed, but the first byte is kept, so
// "\r\n" yields "\r" and "\n" yields "\n"; bytes after the last '\n' wait for more input. A line
// may hold 255 bytes. At 256 bytes without a '\n' it is too long, and everything up to the next
// '\n' is dropped. So 300 'x's followed by "tail\r\nnext\r\n" yield only "next".
TEST(LineAssembler, CutsTrimsAndResyncs) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> lines;
    };
    const std::string longLine(300, 'x');
    const Case cases[] = {
        {"split read", {"o", "k\r\n"}, {"ok"}},
        {"blank line keeps its first byte", {"\r\n"}, {"\r"}},
        {"bare line feed", {"\n"}, {"\n"}},
        {"trailing control and high bytes", {"ab\x01\xff\r\n"}, {"ab"}},
        {"first byte kept", {"\x01\x02\n"}, {"\x01"}},
        {"two lines in one read", {"a\nb\r\nc"}, {"a", "b"}},
        {"no line feed yet", {"partial"}, {}},
        {"longest line fits", {std::string(255, 'y') + "\n"}, {std::string(255, 'y')}},
        {"too long is dropped and resyncs", {longLine, "tail\r\nnext\r\n"}, {"next"}},
        {"256 bytes without end is too long", {std::string(256, 'z') + "\nok\n"}, {"ok"}},
    };
    for (const Case& c : cases) EXPECT_EQ(assemble(c.reads), c.lines) << c.name;
}

// Pop returns false at once on an empty queue. Wait blocks for its whole timeout (at least 25 of
// 30 ms here) and wakes early when another thread pushes. Lines come out in push order. Pop strips
// a leading ">>" but not a single '>', so ">>" becomes an empty line.
TEST(LineQueue, PopNeverBlocksAndWaitWakesOnPush) {
    serial_t port;
    std::string line;
    const int64_t start = get_absolute_time();
    EXPECT_FALSE(serial_rx_pop(port, line));
    EXPECT_FALSE(serial_rx_wait(port, 30));
    EXPECT_GE(get_absolute_time() - start, 25);

    std::thread producer([&] {
        wait_ms(20);
        port.received.push(">>id");
        port.received.push(">x");
        port.received.push(">>");
    });
    EXPECT_TRUE(serial_rx_wait(port, 5000));
    producer.join();
    ASSERT_TRUE(serial_rx_pop(port, line));
    EXPECT_EQ(line, "id");
    ASSERT_TRUE(serial_rx_pop(port, line));
    EXPECT_EQ(line, ">x");
    ASSERT_TRUE(serial_rx_pop(port, line));
    EXPECT_EQ(line, "");
    EXPECT_FALSE(serial_rx_pop(port, line));
}

// time_reached(start, ms) is true once ms milliseconds have passed since start. That holds for 29
// after a 30 ms wait, but not for 1000 right after reading the clock.
TEST(Clock, WaitSleepsAtLeastTheTime) {
    const int64_t start = get_absolute_time();
    wait_ms(30);
    EXPECT_TRUE(time_reached(start, 29));
    EXPECT_FALSE(time_reached(get_absolute_time(), 1000));
}

TEST(Clock, ReadsTheMonotonicClockNotTheWallClock) {
    // A wall clock stepped back must not stretch any deadline, so the updater's time
    // is the monotonic clock's (milliseconds since boot, far from the epoch's).
    EXPECT_EQ(kUpdaterClock, CLOCK_MONOTONIC);
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // Converts seconds and nanoseconds to whole milliseconds. A get_absolute_time reading taken
    // between two such readings can only fall between them if it uses this clock in milliseconds.
    const int64_t before = static_cast<int64_t>(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000;
    const int64_t now = get_absolute_time();
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const int64_t after = static_cast<int64_t>(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000;
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

// PLOVET_SERIAL_DIR points discovery at a temporary directory. Only ttyUSB names are listed,
// ordered by number, so ttyUSB10 comes after ttyUSB2 although a plain string sort would put it
// first. An empty or missing directory gives an empty list. The variable is cleared at the end so
// later tests see the default.
TEST(FindPorts, ListsTtyUsbInNumericOrder) {
    tavtest::TempDir dir;
    for (const char* name : {"ttyUSB10", "ttyUSB2", "ttyS0", "ttyUSB0", "other"}) tavtest::writeFile(dir / name, "");
    setenv("PLOVET_SERIAL_DIR", dir.str().c_str(), 1);
    const auto ports = serial_find_ports();
    EXPECT_EQ(ports,
              (std::vector<std::string>{dir.str() + "/ttyUSB0", dir.str() + "/ttyUSB2", dir.str() + "/ttyUSB10"}));
    tavtest::TempDir empty;
    setenv("PLOVET_SERIAL_DIR", empty.str().c_str(), 1);
    EXPECT_TRUE(serial_find_ports().empty());
    setenv("PLOVET_SERIAL_DIR", (empty.str() + "/missing").c_str(), 1);
    EXPECT_TRUE(serial_find_ports().empty());
    unsetenv("PLOVET_SERIAL_DIR");
}

// A terminal pair behind a symlink, re-made on demand like a re-enumerating dock.
struct LinkedPty {
    explicit LinkedPty(std::filesystem::path link) : link(std::move(link)) { plug(); }
    ~LinkedPty() { unplug(); }
    // Opens a raw pair and creates the symlink under a staging name first. Renaming it onto `link`
    // then makes the link appear in one step, already pointing at the new terminal. The master is
    // left blocking, so callers of read_for set O_NONBLOCK themselves.
    void plug() {
        char name[256];
        termios raw{};
        cfmakeraw(&raw);
        ASSERT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
        std::filesystem::path staged = link.parent_path() / ".staged";
        std::filesystem::create_symlink(name, staged);
        std::filesystem::rename(staged, link);
    }
    // Removes the link, tolerating one that is already gone, and closes both ends. Resetting them
    // to -1 lets the destructor call this again without closing anything twice.
    void unplug() {
        std::error_code ec;
        std::filesystem::remove(link, ec);
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
        master = slave = -1;
    }
    // Collects whatever the updater writes for `ms` milliseconds, sleeping 5 ms whenever nothing
    // is there. It needs a non-blocking master, or a quiet terminal would block the read past the
    // deadline.
    std::string read_for(int ms) {
        std::string got;
        const int64_t start = get_absolute_time();
        char buf[256];
        while (!time_reached(start, ms)) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            else
                wait_ms(5);
        }
        return got;
    }
    std::filesystem::path link;
    int master = -1, slave = -1;
};

// Follows one port through a read, a write, the device vanishing and a replug. The incoming line
// is written in two pieces, ">>hello\r" then "\n", so it completes only on the second read. It
// comes out with ">>" stripped and the '\r' trimmed.
TEST(SerialPort, ReadsLinesWritesAndFollowsTheDeviceAway) {
    tavtest::TempDir dir;
    LinkedPty pty(dir / "ttyUSB0");
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    serial_t port;
    ASSERT_TRUE(serial_init(port, pty.link.string()));
    EXPECT_TRUE(port.open);
    EXPECT_TRUE(serial_available(port));

    ASSERT_EQ(::write(pty.master, ">>hello\r", 8), 8);
    ASSERT_EQ(::write(pty.master, "\n", 1), 1);
    ASSERT_TRUE(serial_rx_wait(port, 5000));
    std::string line;
    ASSERT_TRUE(serial_rx_pop(port, line));
    EXPECT_EQ(line, "hello");

    EXPECT_TRUE(serial_tx(port, "id\r\n"));
    EXPECT_EQ(pty.read_for(100), "id\r\n");

    pty.unplug();
    // Polls for up to two seconds until the port notices the link is gone.
    for (int i = 0; i < 200 && serial_available(port); ++i) wait_ms(10);
    EXPECT_FALSE(serial_available(port));

    // Plugs the terminal back in from another thread after 200 ms, so the serial_tx below starts
    // while the link is still missing.
    std::thread replug([&] {
        wait_ms(200);
        pty.plug();
        fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    });
    // The write waits for the device to come back, then goes out on the new terminal.
    EXPECT_TRUE(serial_tx(port, "again\n"));
    replug.join();
    EXPECT_TRUE(serial_available(port));
    EXPECT_EQ(pty.read_for(100), "again\n");

    serial_stop(port);
    serial_free(port);
    serial_free(port);  // a second free releases nothing twice
    EXPECT_FALSE(port.open);
}

// The default-constructed port was never opened: writing fails, it is not available, and freeing
// it is still allowed.
TEST(SerialPort, TxOnAFreedPortFails) {
    serial_t port;
    EXPECT_FALSE(serial_tx(port, "x"));
    EXPECT_FALSE(serial_available(port));
    serial_free(port);
}

// Another descriptor in this process takes an exclusive non-blocking flock on the terminal first.
// flock locks belong to the open file description, so a second open from the same process still
// conflicts, and no second process is needed.
TEST(SerialPort, AHeldPortIsRefusedAtOnceAndOursIsHeldWhileOpen) {
    tavtest::TempDir dir;
    LinkedPty pty(dir / "ttyUSB0");
    const std::string path = pty.link.string();
    const int other = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

    int reason = 0;
    EXPECT_EQ(serial_connect(path, &reason), -1);
    EXPECT_EQ(reason, kPortInUse);
    // Not retried: the real timings would spend a minute on twenty attempts.
    serial_t port;
    const int64_t start = get_absolute_time();
    EXPECT_FALSE(serial_init(port, path));
    EXPECT_LT(get_absolute_time() - start, 1000);
    EXPECT_FALSE(port.open);

    ::flock(other, LOCK_UN);
    // Once the other holder lets go, serial_init succeeds and holds the lock itself. The other
    // descriptor's non-blocking flock then fails, a fresh serial_connect is refused as in use, and
    // serial_free releases the lock.
    ASSERT_TRUE(serial_init(port, path));
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(serial_connect(path, &reason), -1);
    EXPECT_EQ(reason, kPortInUse);
    serial_free(port);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

// serial_connect returns -1 and passes back errno from the failed open: ENOENT for a missing node,
// EISDIR for a directory.
TEST(SerialPort, AFailedOpenGivesTheSystemReason) {
    tavtest::TempDir dir;
    int reason = 0;
    EXPECT_EQ(serial_connect((dir / "ttyUSB7").string(), &reason), -1);
    EXPECT_EQ(reason, ENOENT);
    EXPECT_EQ(serial_connect(dir.str(), &reason), -1);
    EXPECT_EQ(reason, EISDIR);
}

namespace {

// Stands in for the serial driver's ioctl: answers TIOCGSERIAL with `flags` and keeps
// what TIOCSSERIAL asks for.
struct FakeDriver {
    // The state is static because serial_ioctl is a plain function pointer that carries no object.
    // Every FakeDriver shares this state, and the most recently constructed one sets it.
    static inline bool accept = true;
    static inline int flags = 0;
    static inline std::mutex mutex;
    static inline std::vector<std::pair<std::string, serial_struct>> sets;
    // With accept false, every request fails with ENOTTY. TIOCGSERIAL reports a zeroed struct
    // carrying `flags` and fixed baud_base and xmit_fifo_size, so a test can see whether the
    // caller keeps them. TIOCSSERIAL records the struct together with the path the descriptor
    // resolves to through /proc/self/fd, under the mutex that count also takes. Any other request
    // fails with EINVAL.
    static int ioctl(int fd, unsigned long request, void* arg) {
        if (!accept) {
            errno = ENOTTY;
            return -1;
        }
        auto* serial = static_cast<serial_struct*>(arg);
        if (request == TIOCGSERIAL) {
            *serial = serial_struct{};
            serial->flags = flags;
            serial->baud_base = 3000000;
            serial->xmit_fifo_size = 256;
            return 0;
        }
        if (request == TIOCSSERIAL) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
            std::lock_guard<std::mutex> lock(mutex);
            sets.emplace_back(target.string(), *serial);
            return 0;
        }
        errno = EINVAL;
        return -1;
    }
    static size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return sets.size();
    }
    // Resets the shared state and installs the fake hook. `saved` is initialised before this body
    // runs, so it holds the previous hook, which the destructor puts back.
    FakeDriver(bool accepting, int initialFlags) {
        accept = accepting;
        flags = initialFlags;
        sets.clear();
        serial_ioctl = &FakeDriver::ioctl;
    }
    ~FakeDriver() { serial_ioctl = saved; }
    serial_ioctl_t saved = serial_ioctl;
};

}  // namespace

// The first open asks for low latency once, on the terminal the link points at. It adds
// ASYNC_LOW_LATENCY to the reported flags and keeps the other reported fields. Each reopen after
// the link returns, and each new serial_init after a free, asks again, so the count goes 1, 2, 3.
TEST(LowLatency, AskedOnTheFirstOpenAndOnEveryReopen) {
    FakeDriver driver(true, ASYNC_SKIP_TEST);
    tavtest::TempDir dir;
    LinkedPty pty(dir / "ttyUSB0");
    serial_t port;
    ASSERT_TRUE(serial_init(port, pty.link.string()));
    ASSERT_EQ(FakeDriver::count(), 1u);
    EXPECT_EQ(FakeDriver::sets[0].first, std::filesystem::read_symlink(pty.link).string());
    // The flag is added; nothing else the driver reported changes.
    EXPECT_EQ(FakeDriver::sets[0].second.flags, ASYNC_SKIP_TEST | ASYNC_LOW_LATENCY);
    EXPECT_EQ(FakeDriver::sets[0].second.baud_base, 3000000);
    EXPECT_EQ(FakeDriver::sets[0].second.xmit_fifo_size, 256);

    // The dock re-enumerates; the reader opens it again.
    pty.unplug();
    for (int i = 0; i < 200 && serial_available(port); ++i) wait_ms(10);
    pty.plug();
    // Waits for the reader to reopen the replugged terminal, which makes the second request.
    ASSERT_TRUE(serial_wait_available(port, 5000));
    EXPECT_EQ(FakeDriver::count(), 2u);
    EXPECT_EQ(FakeDriver::sets[1].first, std::filesystem::read_symlink(pty.link).string());
    serial_free(port);

    // A bootloader switch frees the port and initialises it again.
    ASSERT_TRUE(serial_init(port, pty.link.string()));
    EXPECT_EQ(FakeDriver::count(), 3u);
    serial_free(port);
}

// A driver reporting flags 0 gets one set call and success. One that already reports low latency
// gets no set call and success. One that refuses passes its ENOTTY back as the error code.
// Descriptor 0 serves because the fake reads no terminal state from it. Each case's FakeDriver is
// destroyed at the end of its iteration, so the real hook is back for the pseudo-terminal below.
// There the request fails with a non-empty error code, yet serial_connect still opens the port.
TEST(LowLatency, WhatTheDriverSays) {
    struct Case {
        const char* name;
        bool accept;
        int flags;
        std::error_code result;
        size_t sets;
    };
    const std::error_code refused(ENOTTY, std::system_category());
    const Case cases[] = {
        {"takes the call", true, 0, {}, 1},
        {"already low latency", true, ASYNC_LOW_LATENCY, {}, 0},
        {"refuses", false, 0, refused, 0},
    };
    for (const Case& c : cases) {
        FakeDriver driver(c.accept, c.flags);
        EXPECT_EQ(serial_set_low_latency(0), c.result) << c.name;
        EXPECT_EQ(FakeDriver::count(), c.sets) << c.name;
    }
    // A pseudo-terminal has no such mode; the port opens and works all the same (above).
    tavtest::TempDir dir;
    LinkedPty pty(dir / "ttyUSB0");
    EXPECT_TRUE(serial_set_low_latency(pty.slave));
    const int fd = serial_connect(pty.link.string());
    EXPECT_GE(fd, 0);
    ::close(fd);
}
