// The serial link on a pseudo-terminal: line settings, raw bytes both ways, one
// write at a time, close and failure reporting.
#include "dock/SerialLink.h"

#include <fcntl.h>
#include <termios.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Pty.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using tavrel::SerialLink;
using Clock = std::chrono::steady_clock;

struct Bench {
    Bench() {
        link = SerialLink::create(
            io, pty.slavePath(),
            [this](std::string_view bytes) {
                received += bytes;
                if (onData) onData(bytes);
            },
            [this](const std::error_code& ec) { errors.push_back(ec); });
    }
    ~Bench() { link->close(); }

    // Runs the loop until `done` or the time is up; collects what the link wrote.
    template <typename Done>
    bool runUntil(Done done, std::chrono::milliseconds timeout = 2s) {
        const auto end = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() >= end) return false;
            io.run_for(2ms);
            written += pty.read(1ms);
        }
        return true;
    }
    void run(std::chrono::milliseconds time) {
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
    b.link->write("a\nb\r\n");
    EXPECT_TRUE(b.runUntil([&] { return b.written.size() >= 5; }));
    EXPECT_EQ(b.written, "a\nb\r\n");
    EXPECT_TRUE(b.errors.empty());
}

TEST(Serial, ChildProcessesDoNotInheritThePort) {
    Bench b;
    ASSERT_FALSE(b.link->open(115200));
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string() != b.pty.slavePath()) continue;
        const int fd = std::stoi(entry.path().filename().string());
        ++found;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    }
    EXPECT_GE(found, 2);  // the simulator's own slave side and ours
}

TEST(Serial, BytesFromBeforeTheOpeningAreDropped) {
    Bench b;
    ASSERT_TRUE(b.pty.write("stale bytes\r\n"));
    ASSERT_FALSE(b.link->open(115200));
    b.run(50ms);
    EXPECT_EQ(b.received, "");
    ASSERT_TRUE(b.pty.write("fresh"));
    EXPECT_TRUE(b.runUntil([&] { return b.received == "fresh"; }));
}

TEST(Serial, AFailedOpenReportsOnlyByItsResult) {
    tavtest::TempDir dir;
    asio::io_context io;
    int errors = 0;
    auto link = SerialLink::create(
        io, (dir / "ttyUSB9").string(), [](std::string_view) {}, [&](const std::error_code&) { ++errors; });
    const auto ec = link->open(115200);
    EXPECT_EQ(ec.value(), ENOENT) << ec.message();
    EXPECT_EQ(ec.message(), "No such file or directory");
    EXPECT_FALSE(link->isOpen());
    link->write("bd\r\n");  // dropped
    link->close();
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
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
    b.link->write(big);
    b.link->write("second\r\n");
    b.link->write("third\r\n");
    const std::string all = big + "second\r\nthird\r\n";
    EXPECT_TRUE(b.runUntil([&] { return b.written.size() >= all.size(); }, 10s));
    EXPECT_TRUE(b.written == all) << b.written.size() << " of " << all.size();
    EXPECT_TRUE(b.errors.empty());
}

TEST(Serial, CloseInsideOnDataStopsTheReadLoop) {
    Bench b;
    ASSERT_FALSE(b.link->open(115200));
    int calls = 0;
    b.onData = [&](std::string_view) {
        ++calls;
        b.link->close();
    };
    ASSERT_TRUE(b.pty.write("one"));
    EXPECT_TRUE(b.runUntil([&] { return calls == 1; }));
    ASSERT_TRUE(b.pty.write("two"));
    b.run(100ms);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(b.errors.empty());
    EXPECT_FALSE(b.link->isOpen());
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
    std::weak_ptr<SerialLink> weak = b.link;
    b.link->close();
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
    b.pty.unplug();
    EXPECT_TRUE(b.runUntil([&] { return !b.errors.empty(); }));
    b.run(100ms);
    ASSERT_EQ(b.errors.size(), 1u);
    EXPECT_TRUE(b.errors[0]);
    EXPECT_FALSE(b.link->isOpen());
    b.link->write("after");  // dropped quietly
    b.link->close();
    b.run(30ms);
    EXPECT_EQ(b.errors.size(), 1u);
}

TEST(Serial, ADroppedLinkLivesUntilItsCompletionsHaveRun) {
    Bench b;
    ASSERT_FALSE(b.link->open(115200));
    std::weak_ptr<SerialLink> weak = b.link;
    b.link->write("bye\r\n");
    auto held = std::move(b.link);
    b.link = SerialLink::create(b.io, "/nonexistent", nullptr, nullptr);
    held->close();
    held.reset();
    EXPECT_FALSE(weak.expired());  // the aborted read and write still hold it
    b.io.run_for(50ms);
    EXPECT_TRUE(weak.expired());
}

}  // namespace
