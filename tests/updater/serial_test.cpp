#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "Clock.h"
#include "Serial.h"
#include "support/TempDir.h"

using namespace plovet;

namespace {

std::vector<std::string> assemble(const std::vector<std::string>& reads) {
    LineAssembler assembler;
    std::vector<std::string> lines;
    for (const auto& r : reads) assembler.feed(r.data(), r.size(), [&](std::string l) { lines.push_back(l); });
    return lines;
}

}  // namespace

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
    const int64_t before = static_cast<int64_t>(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000;
    const int64_t now = get_absolute_time();
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const int64_t after = static_cast<int64_t>(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000;
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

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
    void plug() {
        char name[256];
        termios raw{};
        cfmakeraw(&raw);
        ASSERT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
        std::filesystem::path staged = link.parent_path() / ".staged";
        std::filesystem::create_symlink(name, staged);
        std::filesystem::rename(staged, link);
    }
    void unplug() {
        std::error_code ec;
        std::filesystem::remove(link, ec);
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
        master = slave = -1;
    }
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
    for (int i = 0; i < 200 && serial_available(port); ++i) wait_ms(10);
    EXPECT_FALSE(serial_available(port));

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

TEST(SerialPort, TxOnAFreedPortFails) {
    serial_t port;
    EXPECT_FALSE(serial_tx(port, "x"));
    EXPECT_FALSE(serial_available(port));
    serial_free(port);
}
