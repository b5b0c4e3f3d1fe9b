// The dock simulator checked from the program's side of the terminal, with plain
// POSIX calls, so later tests can trust what it says and does.

#include "support/TempDir.h"
#include "support/docksim/DockSim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using tavtest::DockSim;

// The program's end of the control port.
class Terminal {
public:
    // Non-blocking so reads never wait past poll, and raw mode so the terminal neither echoes nor
    // rewrites line ends, making the collected bytes exactly what the simulator wrote; O_NOCTTY
    // keeps the test from taking it as its controlling terminal.
    explicit Terminal(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // On failure fd_ stays -1, which ok() reports and each test asserts before use.
        if (fd_ < 0) return;
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~Terminal() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    void send(const std::string& text) {
        // The assertion leaves only this helper on a short write; the failure is still recorded
        // for the test.
        ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Everything read until the collected bytes contain text (or the time is up).
    std::string readUntil(const std::string& text, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // Searches all collected bytes, so text split over several reads is found, and returns
        // everything collected, including what came before or after it.
        while (collected_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            readSome(20ms);
            // A hung-up terminal ends the wait early instead of polling until the deadline.
            if (hungUp_) break;
        }
        return collected_;
    }

    // Reads for the whole time.
    std::string readFor(std::chrono::milliseconds time) {
        auto deadline = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < deadline && !hungUp_) readSome(20ms);
        return collected_;
    }

    void clear() {
        collected_.clear();
        chunks_ = 0;
    }
    int chunks() const { return chunks_; }
    bool hungUp() const { return hungUp_; }

private:
    // One poll and at most one read per call; each read that returns bytes counts as one chunk,
    // which the one-byte-write test checks.
    void readSome(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
        char buffer[4096];
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            collected_.append(buffer, static_cast<size_t>(n));
            ++chunks_;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            hungUp_ = true;
        }
    }

    int fd_ = -1;
    std::string collected_;
    int chunks_ = 0;
    bool hungUp_ = false;
};

// Each test gets its own temporary directory, and link is where the simulator publishes its
// terminal for the Terminal to open.
struct SimFixture : ::testing::Test {
    tavtest::TempDir dir{"ds"};
    std::string link = (dir / "ttyUSB0").string();
};

TEST_F(SimFixture, AnswersTheStartUpCommandsWithEchoAndPrompt) {
    DockSim dock(link, 4);
    Terminal port(link);
    ASSERT_TRUE(port.ok());

    // The answer is compared byte for byte: the echoed command, each line ending in "\r\n", then
    // the ">> " prompt; a dock made with 4 ports reports "Ports: 4".
    port.send("bd\r\n");
    std::string bd = port.readUntil(">> ", 2s);
    EXPECT_EQ(bd,
              "bd\r\nPorts: 4\r\nNodes: 3\r\nSync: 1\r\nTemp: 1\r\nEXTPSU: 0\r\n"
              "Hub 1 Port 1 Hub 2\r\nHub 1 Port 2 Hub 3\r\nHub 1 Port 4 Control\r\n"
              "Hub 2 Port 1 Port 1\r\nHub 2 Port 2 Port 2\r\nHub 2 Port 3 Port 3\r\nHub 2 Port 4 Port 4\r\n>> ");

    port.clear();
    port.send("settings_display\r\n");
    EXPECT_EQ(port.readUntil(">> ", 2s),
              "settings_display\r\nsettings_set local_name local\r\nsettings_set product_name Desk dock\r\n"
              "settings_set remap_ports 0 1 2 3\r\nsettings_set sync_chrg 0 0 0 0\r\n>> ");

    port.clear();
    port.send("host\r\n");
    EXPECT_EQ(port.readUntil(">> ", 2s), "host\r\nHost: 1\r\n>> ");

    port.clear();
    port.send("frobnicate 3\r\n");
    EXPECT_EQ(port.readUntil(">> ", 2s), "frobnicate 3\r\n'frobnicate' is not valid\r\n>> ");

    // commands() holds each line without its ending, received() the raw bytes as sent.
    EXPECT_EQ(dock.commands(), (std::vector<std::string>{"bd", "settings_display", "host", "frobnicate 3"}));
    EXPECT_EQ(dock.received(), "bd\r\nsettings_display\r\nhost\r\nfrobnicate 3\r\n");
    EXPECT_EQ(dock.countOf("bd"), 1u);
}

TEST_F(SimFixture, PromptVariants) {
    DockSim dock(link);
    // Echo off and an empty host reply leave only the prompt, so each case's output is the prompt
    // form alone.
    dock.setEcho(false);
    dock.setHostReply({});
    Terminal port(link);
    ASSERT_TRUE(port.ok());
    struct Case {
        DockSim::Prompt prompt;
        std::string expected;
    };
    const Case cases[] = {
        {DockSim::Prompt::Bare, ">>"},
        {DockSim::Prompt::Blank, ">> "},
        {DockSim::Prompt::Line, ">>\r\n"},
        {DockSim::Prompt::Glued, ">>B uptime=5000 v5=5.08 v5min=5.01 v5max=5.12 t=31.5 tmin=24.0 tmax=33.5 host=1\r\n"},
    };
    for (const auto& c : cases) {
        dock.setPrompt(c.prompt);
        port.clear();
        port.send("host\r\n");
        // readFor rather than readUntil, since the Bare prompt has no trailing text to wait for.
        EXPECT_EQ(port.readFor(300ms), c.expected) << static_cast<int>(c.prompt);
    }
}

TEST_F(SimFixture, StreamsRecordsOnTheIntervalUntilQuit) {
    DockSim dock(link, 2);
    // Fields that are set appear in the records: port 2 gets "map=5" in its C line and "st=C
    // ma=512 wh=1.25 tatt=600" in its P line, while port 1 keeps the defaults.
    DockSim::Port two;
    two.map = "5";
    two.state = "C";
    two.milliamps = "512";
    two.wattHours = "1.25";
    two.attachedSeconds = "600";
    dock.setPort(2, two);
    dock.addEvent({5121, "attach", 2});
    // An event without a port prints no port field, as "T tm=7 type=boot" shows.
    dock.addEvent({7, "boot", std::nullopt});
    dock.setExtraRecords({"X not a record"});
    Terminal port(link);
    ASSERT_TRUE(port.ok());

    port.send("stream 200\r\n");
    // Waits on the simulator's own count of record sets rather than on bytes.
    ASSERT_TRUE(dock.waitForRecordSets(3, 2s));
    EXPECT_TRUE(dock.streaming());
    EXPECT_EQ(dock.streamIntervalMs(), 200);
    std::string out = port.readUntil("X not a record\r\n", 1s);
    const std::string set =
        "B uptime=5000 v5=5.08 v5min=5.01 v5max=5.12 t=31.5 tmin=24.0 tmax=33.5 host=1\r\n"
        "C 1 pd=1 maxw=27\r\nC 2 pd=1 maxw=27 map=5\r\n"
        "P 1 st=B ma=0\r\nP 2 st=C ma=512 wh=1.25 tatt=600\r\n"
        "V model=CK10 hwid=1020 sn=0042 fw=2.4.1 boot=1.1 ports=2\r\n"
        "T tm=5121 type=attach port=2\r\nT tm=7 type=boot\r\nE count=0\r\nX not a record\r\n";
    // Records begin on a fresh line, also right after the prompt.
    const std::string head = "stream 200\r\n>> \r\n" + set;
    // Only the start is compared, since later sets keep arriving.
    EXPECT_EQ(out.substr(0, head.size()), head);

    // A dock that never names itself leaves out its identity record.
    dock.setNamed(false);
    ASSERT_TRUE(dock.waitForRecordSets(dock.recordSets() + 2, 2s));
    // Drop what was printed before the change.
    port.readFor(150ms);
    port.clear();
    ASSERT_TRUE(dock.waitForRecordSets(dock.recordSets() + 2, 2s));
    out = port.readFor(100ms);
    EXPECT_NE(out.find("B uptime="), std::string::npos);
    EXPECT_EQ(out.find("V model="), std::string::npos);

    port.send("q\r\n");
    port.readUntil("q\r\n>> ", 2s);
    EXPECT_FALSE(dock.streaming());
    port.clear();
    // Half a second with nothing after "q" shows the stream really stopped.
    EXPECT_EQ(port.readFor(500ms), "");

    // Accepted, but a muted dock prints nothing.
    dock.setRecordsMuted(true);
    port.send("stream 100\r\n");
    // The count of record sets still rises while muted; only the output is suppressed.
    ASSERT_TRUE(dock.waitForRecordSets(3, 2s));
    EXPECT_EQ(port.readFor(200ms), "stream 100\r\n>> ");

    // A forced interval wins over the one asked for.
    dock.forceInterval(50ms);
    port.send("stream 5000\r\n");
    // The dock logs a command before it acts on it; its prompt comes after.
    ASSERT_NE(port.readUntil("stream 5000\r\n>> ", 1s).find("stream 5000\r\n>> "), std::string::npos);
    // Four sets within a second are possible only at the forced 50 ms, not at the 5000 ms asked
    // for.
    EXPECT_TRUE(dock.waitForRecordSets(4, 1s));
    EXPECT_EQ(dock.streamIntervalMs(), 50);
}

TEST_F(SimFixture, FaultsApplyPerCommandAndCount) {
    DockSim dock(link);
    dock.setHostReply({"Host: 1"});
    Terminal port(link);
    ASSERT_TRUE(port.ok());

    // Silent twice, then answering again; the silent commands are still logged.
    dock.silence("host", 2);
    port.send("host\r\nhost\r\n");
    EXPECT_EQ(port.readFor(300ms), "");
    port.send("host\r\n");
    EXPECT_EQ(port.readUntil(">> ", 2s), "host\r\nHost: 1\r\n>> ");
    EXPECT_EQ(dock.countOf("host"), 3u);

    port.clear();
    dock.emptyReply("host", 1);
    port.send("host\r\n");
    EXPECT_EQ(port.readUntil(">> ", 2s), "host\r\n>> ");

    port.clear();
    // The answer is held for 600 ms: nothing shows within 400 ms, and the elapsed check allows 50
    // ms of timing slack.
    dock.late("host", 600ms, 1);
    auto sent = std::chrono::steady_clock::now();
    port.send("host\r\n");
    EXPECT_EQ(port.readFor(400ms), "");
    EXPECT_EQ(port.readUntil(">> ", 2s), "host\r\nHost: 1\r\n>> ");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 550ms);

    // A late answer is overtaken by the next one, unless the dock answers in order.
    for (const bool inOrder : {false, true}) {
        SCOPED_TRACE(inOrder ? "in order" : "each when due");
        port.clear();
        dock.setAnswersInOrder(inOrder);
        dock.late("host", 400ms, 1);
        port.send("host\r\nbd\r\n");
        const std::string both = port.readUntil("Host: 1\r\n>> ", 2s);
        ASSERT_NE(both.find("Host: 1"), std::string::npos) << both;
        // The echoed "host" comes before "bd" only when answers keep their order; otherwise bd's
        // immediate answer overtakes the late one.
        EXPECT_EQ(both.find("host\r\n") < both.find("bd\r\n"), inOrder) << both;
        // Drains what is left so the next round starts with an empty buffer.
        port.readFor(200ms);
    }
    dock.setAnswersInOrder(false);

    struct Refused {
        DockSim::Refusal how;
        std::string expected;
    };
    // Code refuses with "*E 12" and NotValid with the not-valid line; either way the stream never
    // starts.
    for (const auto& r : {Refused{DockSim::Refusal::Code, "stream 1000\r\n*E 12\r\n>> "},
                          Refused{DockSim::Refusal::NotValid, "stream 1000\r\n'stream' is not valid\r\n>> "}}) {
        port.clear();
        dock.refuse("stream", r.how, 1);
        port.send("stream 1000\r\n");
        EXPECT_EQ(port.readUntil(">> ", 2s), r.expected);
        EXPECT_FALSE(dock.streaming());
    }

    // Everything silent, for good, until switched off.
    dock.setSilent(true);
    port.clear();
    port.send("bd\r\nstream 100\r\n");
    EXPECT_EQ(port.readFor(400ms), "");
    // Commands are still logged while the dock is silent.
    EXPECT_TRUE(dock.waitForCommand("stream 100", 1s).has_value());
    dock.setSilent(false);
    dock.clearFaults();
    port.send("q\r\n");
    EXPECT_EQ(port.readUntil(">> ", 2s), "q\r\n>> ");
}

TEST_F(SimFixture, SettingsNeedTheUnlock) {
    DockSim dock(link, 3);
    Terminal port(link);
    ASSERT_TRUE(port.ok());
    port.send("settings_set local_name Bench\r\n");
    // Without settings_unlock the change is refused with "*E 3" and the old value stays.
    EXPECT_EQ(port.readUntil(">> ", 2s), "settings_set local_name Bench\r\n*E 3\r\n>> ");
    EXPECT_EQ(dock.settings().at("local_name"), "local");

    port.clear();
    // The value is the rest of the line, spaces included, as "My Bench" and "1 0 1" show.
    port.send("settings_unlock\r\nsettings_set local_name My Bench\r\nsettings_set sync_chrg 1 0 1\r\n");
    port.readUntil("sync_chrg 1 0 1\r\n>> ", 2s);
    EXPECT_EQ(dock.settings().at("local_name"), "My Bench");
    EXPECT_EQ(dock.settings().at("sync_chrg"), "1 0 1");

    // The listing locks the settings again.
    port.clear();
    port.send("settings_display\r\nsettings_set local_name X\r\n");
    // The listing shows the earlier value, and the following set fails with "*E 3", so the listing
    // locked the settings again.
    EXPECT_NE(port.readUntil("*E 3\r\n>> ", 2s).find("settings_set local_name My Bench\r\n"), std::string::npos);
    EXPECT_EQ(dock.settings().at("local_name"), "My Bench");
}

TEST_F(SimFixture, RawOutputOneByteWritesGarbageAndLongLines) {
    DockSim dock(link);
    Terminal port(link);
    ASSERT_TRUE(port.ok());

    dock.setOneByteWrites(true);
    port.send("bd\r\n");
    std::string bd = port.readUntil(">> ", 5s);
    // Byte-by-byte writes still add up to the same text.
    EXPECT_EQ(bd.substr(0, 14), "bd\r\nPorts: 4\r\n");
    EXPECT_EQ(bd.substr(bd.size() - 24), "Hub 2 Port 4 Port 4\r\n>> ");
    // Two hundred bytes a fifth of a millisecond apart can't all arrive in a few reads.
    EXPECT_GE(port.chunks(), 10);
    dock.setOneByteWrites(false);

    port.clear();
    dock.sendGarbage(300, 7);
    std::string garbage = port.readUntil("\r\n", 2s);
    // 300 garbage bytes plus "\r\n" make 302; the first ">" or "\n" at index 301 shows the garbage
    // holds neither.
    ASSERT_EQ(garbage.size(), 302u);
    EXPECT_EQ(garbage.find_first_of(">\n"), 300u + 1);

    port.clear();
    dock.sendLongLine(100000, false);
    dock.sendRaw("\r\nok\r\n");
    std::string longLine = port.readUntil("ok\r\n", 5s);
    // The 100000-character line plus "\r\nok\r\n" make 100006 bytes, and it starts with the digits
    // counting up.
    ASSERT_EQ(longLine.size(), 100006u);
    EXPECT_EQ(longLine.substr(0, 12), "012345678901");
}

TEST_F(SimFixture, AReaderThatStopsReadingNeverStallsTheDock) {
    auto dock = std::make_unique<DockSim>(link);
    Terminal port(link);
    ASSERT_TRUE(port.ok());
    // Far more than the terminal holds, while nobody reads: the rest is lost, as on a wire.
    dock->sendLongLine(4 << 20, true);
    std::this_thread::sleep_for(1s);
    port.readFor(300ms);
    port.clear();
    const auto asked = std::chrono::steady_clock::now();
    port.send("host\r\n");
    std::string answer = port.readUntil("Host: 1\r\n>> ", 2s);
    // An answer within a second shows the backlog didn't block the dock; only the last 18 bytes
    // are compared, since remains of the long line may come first.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    ASSERT_GE(answer.size(), 18u);
    EXPECT_EQ(answer.substr(answer.size() - 18), "host\r\nHost: 1\r\n>> ");

    // Shutting down while a write is stuck doesn't hang either.
    dock->sendLongLine(4 << 20, true);
    std::this_thread::sleep_for(100ms);
    const auto stopping = std::chrono::steady_clock::now();
    // Destroying the simulator while its write is stuck has to return within a second.
    dock.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
}

TEST_F(SimFixture, UnplugFailsTheOpenPortAndPlugMakesANewOne) {
    DockSim dock(link);
    {
        Terminal port(link);
        ASSERT_TRUE(port.ok());
        port.send("stream 100\r\n");
        ASSERT_TRUE(dock.waitForRecordSets(1, 2s));
        dock.unplug();
        EXPECT_FALSE(dock.plugged());
        EXPECT_FALSE(dock.streaming());
        // symlink_status looks at the link itself, so even a dangling link would count as still
        // present.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
        port.readFor(1s);
        // The open terminal sees a hang-up once the dock is unplugged.
        EXPECT_TRUE(port.hungUp());
    }
    dock.plug();
    EXPECT_TRUE(dock.plugged());
    // plug() publishes a new terminal at the same path, so the port has to be opened again.
    Terminal again(link);
    ASSERT_TRUE(again.ok());
    again.send("host\r\n");
    EXPECT_EQ(again.readUntil(">> ", 2s), "host\r\nHost: 1\r\n>> ");
}

TEST_F(SimFixture, WaitsAreBounded) {
    DockSim dock(link);
    auto start = std::chrono::steady_clock::now();
    // Each wait returns its failure value once the time-out passes; together they stay under two
    // seconds.
    EXPECT_FALSE(dock.waitForCommand("bd", 200ms).has_value());
    EXPECT_FALSE(dock.waitForCount(1, 100ms));
    EXPECT_FALSE(dock.waitForRecordSets(1, 100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    Terminal port(link);
    port.send("bd\r\nbd\r\nhost\r\n");
    auto first = dock.waitForCommand("bd", 2s);
    ASSERT_TRUE(first.has_value());
    // The third argument is the log index to search from; the second "bd" is at index 1, and no
    // third one follows it.
    auto second = dock.waitForCommand("bd", 2s, *first + 1);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, 1u);
    EXPECT_FALSE(dock.waitForCommand("bd", 100ms, *second + 1).has_value());
    dock.clearLog();
    EXPECT_TRUE(dock.commands().empty());
}

}  // namespace
