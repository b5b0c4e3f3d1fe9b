// The updater's test doubles checked on their own: if these fail, no end-to-end
// result against them means anything.
#include "support/bootsim/FirmwareFiles.h"
#include "support/TempDir.h"
#include "support/bootsim/BootSim.h"
#include "support/fwserver/FirmwareServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using tavtest::BootSim;
using tavtest::FirmwareServer;

namespace {

// The program's end of the simulated port: a raw terminal, read line by line.
class Port {
public:
    // The descriptor is opened non-blocking so that clear() can drain until the port is empty and
    // line() waits only through poll. O_NOCTTY keeps the terminal from becoming the test's
    // controlling terminal. Raw mode stops echo and line editing from altering the frames. If the
    // open fails, fd_ stays -1 and ok() reports it; the terminal settings are then left alone.
    explicit Port(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ >= 0) {
            termios t{};
            tcgetattr(fd_, &t);
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~Port() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Expects the whole text to go out in one write; a failed ASSERT here ends only this call, and
    // the test carries on.
    void write(const std::string& text) { ASSERT_EQ(::write(fd_, text.data(), text.size()), (ssize_t)text.size()); }
    // The next line (without its line end) for which match holds; empty on time-out.
    std::string line(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
        // Every complete line already in buffer_ is consumed whether or not it matches, so a
        // skipped line, such as an announcement, is gone for later calls. A partial line stays
        // buffered. For example, with buffer_ "@0001*..\r\n@0001+..\r\n" and a match on "@0001+",
        // the first line is dropped and the second is returned without its "\r".
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            size_t lf;
            while ((lf = buffer_.find('\n')) != std::string::npos) {
                std::string l = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                while (!l.empty() && l.back() == '\r') l.pop_back();
                if (match(l)) return l;
            }
            // The time left is recomputed on every pass, so reads that never complete a match
            // still cannot stretch the wait past the timeout.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{fd_, POLLIN, 0};
            // A poll time-out or interruption loops back, and the deadline check above then
            // decides whether to give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            // A hang-up, as when the simulated link vanishes, ends the wait at once with an empty
            // result.
            if (p.revents & (POLLHUP | POLLERR)) return {};
            char b[512];
            ssize_t n = ::read(fd_, b, sizeof b);
            // A read of zero or less, such as EAGAIN on the non-blocking descriptor, just loops
            // back to poll again.
            if (n > 0) buffer_.append(b, static_cast<size_t>(n));
        }
    }
    std::string lineStarting(const std::string& prefix, std::chrono::milliseconds timeout = 2s) {
        // rfind with position 0 only looks at the start, so this is a starts-with test.
        return line([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout);
    }
    // The loop ends on EAGAIN because the descriptor is non-blocking. Dropping buffer_ too means
    // later calls see only lines sent after this point.
    void clear() {
        char b[512];
        while (::read(fd_, b, sizeof b) > 0) {}
        buffer_.clear();
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// A host command as the updater frames it, with its tag.
std::string command(int board, const std::string& text, unsigned count) {
    char head[8];
    std::snprintf(head, sizeof head, "@%02x00", board);
    std::string body = std::string(head) + text;
    char tail[32];
    std::snprintf(tail, sizeof tail, "|%02x>%x%08x\n", tavtest::frameChecksum(body), board, count);
    return body + tail;
}

// A 16-byte upload record as sent to a board: ";10" address(6) "05" data checksum.
std::string uploadRecord(uint32_t address, const std::vector<uint8_t>& data) {
    char b[8];
    std::string text = ";10";
    std::snprintf(b, sizeof b, "%06X", address);
    text += b;
    text += "05";
    // The sum covers the byte count 0x10, the three address bytes, record type 5 and the data, and
    // the checksum is its two's complement. For 0x4000 and sixteen 0xFF bytes: 0x10+0x40+0+0+5 =
    // 0x55, plus 16×0xFF = 0x1045, and (-0x1045)&0xFF = 0xBB.
    unsigned sum = 0x10 + (address >> 16) + ((address >> 8) & 0xFF) + (address & 0xFF) + 5;
    for (uint8_t v : data) {
        std::snprintf(b, sizeof b, "%02X", v);
        text += b;
        sum += v;
    }
    std::snprintf(b, sizeof b, "%02X", (-sum) & 0xFF);
    return text + b;
}

// A result with bytes and both flags false means the server closed the connection in order.
struct HttpResult {
    std::string bytes;
    bool error = false;     // receive error (a reset)
    bool timedOut = false;  // nothing more and no close within the time
};

// The request asks for Connection: close, so the server's close marks the end of the response. The
// idle timer restarts with every chunk, so a slow but steady sender never times out. A failed
// connect is reported as error with no bytes. MSG_NOSIGNAL makes a closed peer give an error
// instead of a SIGPIPE that would end the test.
HttpResult httpGet(uint16_t port, const std::string& path, std::chrono::milliseconds idle = 1500ms) {
    HttpResult result;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        result.error = true;
        return result;
    }
    std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(idle.count())) <= 0) {
            result.timedOut = true;
            break;
        }
        char b[4096];
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n < 0) {
            result.error = true;
            break;
        }
        // Zero from recv is the orderly close, the normal end of a response.
        if (n == 0) break;
        result.bytes.append(b, static_cast<size_t>(n));
    }
    ::close(fd);
    return result;
}

// Returns everything after the first blank line, or an empty string when no header end is found;
// chunked bodies are not decoded.
std::string bodyOf(const std::string& response) {
    size_t p = response.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : response.substr(p + 4);
}

}  // namespace

// The empty string pins the value returned when no byte is processed at all.
TEST(SimSelfTest, CrcAndChecksumsMatchKnownVectors) {
    struct Case {
        std::string text;
        uint16_t crc;
    };
    for (const Case& c : {Case{"", 0xFFFF}, Case{"A", 0xB915}, Case{"123456789", 0x29B1}}) {
        EXPECT_EQ(tavtest::crc16Ccitt(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), c.crc) << c.text;
    }
    // The frame checksum makes the sum of all bytes 0.
    for (std::string text : {"@0200!STOP_PING", "@0001+>100000005", "x"}) {
        // For "x" (0x78) the checksum must be 0x88, so that 0x78+0x88 = 0x100 leaves 0 in the low
        // byte.
        unsigned sum = tavtest::frameChecksum(text);
        for (unsigned char ch : text) sum += ch;
        EXPECT_EQ(sum & 0xFF, 0u) << text;
    }
    // With an empty payload, bootFrame is the body, "|" and the body's checksum in two lowercase
    // hex digits: no tag and no line end.
    EXPECT_EQ(
        tavtest::bootFrame(0, 1, '+', ""), "@0001+|" + [] {
            char b[4];
            std::snprintf(b, sizeof b, "%02x", tavtest::frameChecksum("@0001+"));
            return std::string(b);
        }());
    // The textbook Intel-HEX record.
    EXPECT_EQ(tavtest::hexRecord(
                  0x0100, 0,
                  {0x21, 0x46, 0x01, 0x36, 0x01, 0x21, 0x47, 0x01, 0x36, 0x00, 0x7E, 0xFE, 0x09, 0xD2, 0x19, 0x01}),
              ":10010000214601360121470136007EFE09D2190140");
    // The all-0xFF upload record at 0x4000 ends in "BB".
    EXPECT_EQ(uploadRecord(0x4000, std::vector<uint8_t>(16, 0xFF)), ";1000400005" + std::string(32, 'F') + "BB");
}

TEST(SimSelfTest, FirmwareTextAndImage) {
    tavtest::FirmwarePart part{0x0201, 0x4010, {1, 2, 3, 4}};
    std::string text = tavtest::firmwareText(301, {part}, true);
    EXPECT_EQ(text, "___301\n>>>0201\n:0440100001020304A2\n:00000001FF\n!!!!!!!!\n");
    // The image starts at the 64-byte block boundary 0x4000, so offset 0x10 holds the first data
    // byte and offset 0x0F is the 0xFF fill.
    auto image = tavtest::expectedImage(part);
    EXPECT_EQ(image.blockSize, 64u);
    ASSERT_EQ(image.bytes.size(), 64u);
    EXPECT_EQ(image.bytes[0x10], 1);
    EXPECT_EQ(image.bytes[0x0F], 0xFF);
    // A part above 0xFFFF gets an extended-address record; an unaligned tail runs into the next block.
    tavtest::FirmwarePart high{0x0101, 0xFFF0, tavtest::patternBytes(32, 3)};
    std::string t2 = tavtest::firmwareText(1, {high});
    // After the extended-address record the data resumes at offset 0 of the new segment.
    EXPECT_NE(t2.find(":020000040001F9\r\n:1000000"), std::string::npos) << t2;
    EXPECT_EQ(tavtest::expectedImage(high).end(), 0x10080u);
    tavtest::FirmwarePart unaligned{0x0201, 0x4038, tavtest::patternBytes(16, 4)};
    // 0x4038 plus 16 ends at 0x4048, which rounds up to the next 64-byte boundary at 0x4080.
    EXPECT_EQ(tavtest::expectedImage(unaligned).end(), 0x4080u);
}

TEST(SimSelfTest, BootloaderAnnouncesAcksWritesAndAnswersCrc) {
    tavtest::TempDir dir;
    auto config = BootSim::dock(0x1030, 2, 0x0101, 300);
    config.announceInterval = 50ms;
    BootSim sim(dir.str() + "/ttyUSB0", config);
    Port port(sim.linkPath());
    ASSERT_TRUE(port.ok());

    // Both boards announce: version, hardware id, device type (hex), serial (decimal).
    EXPECT_EQ(port.lineStarting("@0001*"), tavtest::bootFrame(0, 1, '*', "012C1030010142"));
    EXPECT_EQ(port.lineStarting("@0002*"), tavtest::bootFrame(0, 2, '*', "012C1030010143"));

    // Acks carry the tag; STOP_PING silences the board's announcements.
    port.write(command(1, "!STOP_PING", 5));
    EXPECT_EQ(port.lineStarting("@0001+"), tavtest::bootFrame(0, 1, '+', ">100000005"));
    port.write(command(2, "!STOP_PING", 6));
    EXPECT_EQ(port.lineStarting("@0002+"), tavtest::bootFrame(0, 2, '+', ">200000006"));
    // The pause lets announcements already on their way arrive before clear(); at a 50 ms
    // interval, 300 ms of silence afterwards shows both boards stopped.
    std::this_thread::sleep_for(100ms);
    port.clear();
    EXPECT_EQ(port.lineStarting("@000", 300ms), "");

    // A damaged frame gets "?"; so does a record with a wrong checksum.
    std::string bad = command(1, "!STOP_PING", 7);
    // Index 3 is the first digit of "00" in the header, so the sent body no longer matches its
    // checksum, yet the reply still goes to board 1.
    bad[3] = '1';
    port.write(bad);
    EXPECT_EQ(port.lineStarting("@0001"), tavtest::bootFrame(0, 1, '?', ""));
    std::string badRecord = uploadRecord(0x4000, std::vector<uint8_t>(16, 0x11));
    // Picks a replacement digit that always differs from the original, so the checksum is surely
    // wrong.
    badRecord.back() = badRecord.back() == '0' ? '1' : '0';
    port.write(command(1, badRecord, 8));
    EXPECT_EQ(port.lineStarting("@0001"), tavtest::bootFrame(0, 1, '?', ""));
    EXPECT_EQ(sim.badFrames(), 2u);

    // Records go into board 1's flash only; the CRC answer is computed from that flash.
    std::vector<uint8_t> block(128, 0xFF);
    for (int r = 0; r < 4; ++r) {
        std::vector<uint8_t> data = tavtest::patternBytes(16, r);
        std::copy(data.begin(), data.end(), block.begin() + 16 * r);
        port.write(command(1, uploadRecord(0x4080 + 16 * r, data), 10 + r));
        // Waiting for each ack before the next record keeps records from overlapping on the line.
        EXPECT_NE(port.lineStarting("@0001+"), "");
    }
    EXPECT_EQ(sim.flash(1, 0x4080, 128), block);
    EXPECT_EQ(sim.flash(2, 0x4080, 128), std::vector<uint8_t>(128, 0xFF));
    char expected[16];
    std::snprintf(expected, sizeof expected, "CRC=%04X", tavtest::crc16Ccitt(block.data(), block.size()));
    port.write(command(1, "!PART_CRC=004080", 20));
    EXPECT_EQ(port.lineStarting("@0001-"), tavtest::bootFrame(0, 1, '-', expected));

    // Faults: a wrong CRC once, then the right one again.
    sim.wrongCrc(1);
    port.write(command(1, "!PART_CRC=004080", 21));
    EXPECT_NE(port.lineStarting("@0001-"), tavtest::bootFrame(0, 1, '-', expected));
    port.write(command(1, "!PART_CRC=004080", 22));
    EXPECT_EQ(port.lineStarting("@0001-"), tavtest::bootFrame(0, 1, '-', expected));

    // Dropped, stale-tag, untagged and late acknowledgements of records.
    std::vector<uint8_t> ff(16, 0xFF);
    sim.dropAcks(1);
    port.write(command(1, uploadRecord(0x4000, ff), 0x30));
    // With the ack dropped, nothing from board 1 arrives within 300 ms.
    EXPECT_EQ(port.lineStarting("@0001", 300ms), "");
    sim.staleTagAcks(1);
    port.write(command(1, uploadRecord(0x4000, ff), 0x31));
    // The stale ack carries the tag of the previous, dropped record, 0x30, not 0x31.
    EXPECT_EQ(port.lineStarting("@0001"), tavtest::bootFrame(0, 1, '+', ">100000030"));
    sim.untaggedAcks(true);
    port.write(command(1, uploadRecord(0x4000, ff), 0x32));
    EXPECT_EQ(port.lineStarting("@0001"), tavtest::bootFrame(0, 1, '+', ""));
    sim.untaggedAcks(false);
    sim.lateAcks(1, 400ms);
    port.write(command(1, uploadRecord(0x4000, ff), 0x33));
    // A 400 ms delay means nothing by 250 ms, yet the ack arrives within the following second, tag
    // intact.
    EXPECT_EQ(port.lineStarting("@0001", 250ms), "");
    EXPECT_EQ(port.lineStarting("@0001", 1s), tavtest::bootFrame(0, 1, '+', ">100000033"));

    // The finish commands are logged with their board.
    port.write(command(2, "!FINISH 0300", 40));
    // Board 1 has no FINISH logged, which shows the log keeps each command under its own board.
    ASSERT_TRUE(sim.waitForCommand(2, "!FINISH 0300", 2s));
    EXPECT_EQ(sim.countOf(1, "!FINISH"), 0u);
}

TEST(SimSelfTest, BoardsThatMustBeWokenOrNeverWake) {
    tavtest::TempDir dir;
    // Board indexes are zero-based, so index 1 is board 2 (must be woken), index 2 is board 3
    // (never wakes) and index 3 is board 4.
    auto config = BootSim::dock(0x1080, 4, 0x0201, 300);
    config.announceInterval = 50ms;
    config.boards[1].wake = BootSim::Wake::MustWake;
    config.boards[2].wake = BootSim::Wake::Never;
    config.boards[3].hardwareId = 0x9999;
    BootSim sim(dir.str() + "/ttyUSB3", config);
    Port port(sim.linkPath());
    ASSERT_TRUE(port.ok());
    EXPECT_NE(port.lineStarting("@0004*"), "");  // the unknown hardware id still announces
    EXPECT_NE(port.lineStarting("@0004*"), "");
    // Boards 2 and 3 stay silent before any wake command.
    EXPECT_EQ(
        port.line([](const std::string& l) { return l.rfind("@0002", 0) == 0 || l.rfind("@0003", 0) == 0; }, 300ms),
        "");
    port.write(command(2, "!REBOOT_BOOT", 1));
    port.write(command(3, "!REBOOT_BOOT", 2));
    EXPECT_NE(port.lineStarting("@0002*"), "");
    // Board 3 stays silent even after REBOOT_BOOT.
    EXPECT_EQ(port.lineStarting("@0003", 300ms), "");
}

TEST(SimSelfTest, ConsoleIdentityThenSwitchIntoBootloader) {
    tavtest::TempDir dir;
    auto config = BootSim::dock(0x1030, 2, 0x0101, 300);
    config.mode = BootSim::Mode::Console;
    config.consoleVersion = 107;
    config.announceInterval = 50ms;
    BootSim sim(dir.str() + "/ttyUSB0", config);
    {
        Port port(sim.linkPath());
        ASSERT_TRUE(port.ok());
        port.write("Dverify\r\n");
        port.write("id\r\n");
        std::string id = port.line([](const std::string& l) { return l.find("mfr:") != std::string::npos; }, 2s);
        // Starting at "mfr:" ignores anything before it on the line; "hwid:1030" comes from dock()
        // and "fw:1.07" from consoleVersion 107.
        EXPECT_EQ(id.substr(id.find("mfr:")), "mfr:Quorvex,sn:CK001234,hwid:1030,fw:1.07");
        EXPECT_EQ(port.lineStarting("@", 300ms), "");  // no frames from a console
        port.write("boot_mode enabled\r\n");
        // The link path vanishing is how the switch out of the console shows.
        ASSERT_TRUE(sim.waitUntil([&] { return !std::filesystem::exists(sim.linkPath()); }, 2s));
    }
    ASSERT_TRUE(sim.waitForMode(BootSim::Mode::Bootloader, 3s));
    Port port(sim.linkPath());
    EXPECT_NE(port.lineStarting("@0001*"), "");
    EXPECT_EQ(sim.switches(), 1u);
    // Console lines are kept in order, without their "\r\n".
    EXPECT_EQ(sim.consoleLines(), (std::vector<std::string>{"Dverify", "id", "boot_mode enabled"}));
}

TEST(SimSelfTest, LinkDropsAtARecordAndReturns) {
    tavtest::TempDir dir;
    auto config = BootSim::dock(0x1030, 2, 0x0101, 300);
    config.announceInterval = 50ms;
    BootSim sim(dir.str() + "/ttyUSB0", config);
    // The second record takes the link down; about 300 ms later it returns in bootloader mode.
    sim.dropLinkAfterRecords(2, 300ms);
    {
        Port port(sim.linkPath());
        port.write(command(1, uploadRecord(0x4000, std::vector<uint8_t>(16, 1)), 1));
        EXPECT_NE(port.lineStarting("@0001+"), "");
        port.write(command(1, uploadRecord(0x4010, std::vector<uint8_t>(16, 2)), 2));
        EXPECT_EQ(port.lineStarting("@0001+", 200ms), "");
        EXPECT_FALSE(std::filesystem::exists(sim.linkPath()));
    }
    ASSERT_TRUE(sim.waitForMode(BootSim::Mode::Bootloader, 2s));
    Port port(sim.linkPath());
    EXPECT_NE(port.lineStarting("@0001*"), "");   // pinging again after the return
    // 0xFF at 0x4010 shows the second record was dropped before anything was written.
    EXPECT_EQ(sim.flash(1, 0x4010, 1)[0], 0xFF);  // the lost record never arrived
}

TEST(SimSelfTest, PacedRepliesTakeTheirWireTime) {
    tavtest::TempDir dir;
    auto config = BootSim::dock(0x1030, 1, 0x0101, 300);
    // A 10 s interval keeps announcements out of the measured time.
    config.announceInterval = 10s;
    config.paced = true;
    BootSim sim(dir.str() + "/ttyUSB0", config);
    Port port(sim.linkPath());
    std::string record = command(1, uploadRecord(0x4000, std::vector<uint8_t>(16, 7)), 1);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        port.write(command(1, uploadRecord(0x4000, std::vector<uint8_t>(16, 7)), i));
        ASSERT_NE(port.lineStarting("@0001+"), "");
    }
    auto took = std::chrono::steady_clock::now() - start;
    std::string ack = tavtest::bootFrame(0, 1, '+', ">100000000") + "\r\n";
    auto wire = tavtest::kByteTime * (20 * (record.size() + ack.size()));
    EXPECT_GE(took, wire);
    EXPECT_LT(took, wire * 3 + 200ms);  // a loaded machine adds latency, never less than the wire time
    auto stats = sim.uploadStats();
    EXPECT_TRUE(stats.started);
    EXPECT_EQ(stats.records, 20u);
}

TEST(SimSelfTest, AdapterLatencyHoldsEveryAnswer) {
    for (bool paced : {false, true}) {
        tavtest::TempDir dir;
        auto config = BootSim::dock(0x1030, 1, 0x0101, 300);
        config.announceInterval = 10s;
        config.paced = paced;
        // Each ack must come at least 16 ms after its record, paced or not.
        config.replyLatency = 16ms;
        BootSim sim(dir.str() + "/ttyUSB0", config);
        Port port(sim.linkPath());
        for (int i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            port.write(command(1, uploadRecord(0x4000 + 16 * i, std::vector<uint8_t>(16, 7)), i));
            ASSERT_NE(port.lineStarting("@0001+"), "") << paced;
            EXPECT_GE(std::chrono::steady_clock::now() - start, 16ms) << paced << " record " << i;
        }
        // Five records at 16-byte steps fill 80 bytes from 0x4000 with 7.
        EXPECT_EQ(sim.flash(1, 0x4000, 80), std::vector<uint8_t>(80, 7)) << paced;
    }
}

TEST(SimSelfTest, FirmwareServerServesAndMisbehavesOnRequest) {
    FirmwareServer server;
    server.put("/firmware/manifest", "301,dock.fw,40000,Summer release\n");
    server.put("/firmware/dock.fw", std::string(1000, 'x'));
    server.put("/firmware/stable", "1030,301\n");

    auto ok = httpGet(server.port(), "/firmware/manifest");
    EXPECT_FALSE(ok.error);
    EXPECT_FALSE(ok.timedOut);
    EXPECT_EQ(ok.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(bodyOf(ok.bytes), "301,dock.fw,40000,Summer release\n");
    // The Host header httpGet sends is recorded as received.
    EXPECT_EQ(server.requests().at(0).host, server.hostPort());
    EXPECT_EQ(server.requests().at(0).path, "/firmware/manifest");

    auto missing = httpGet(server.port(), "/firmware/nothing.fw");
    EXPECT_EQ(missing.bytes.rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(bodyOf(missing.bytes), FirmwareServer::kNotFoundPage);

    server.setFault("/firmware/dock.fw", FirmwareServer::Fault::ResetMidBody);
    auto reset = httpGet(server.port(), "/firmware/dock.fw");
    EXPECT_TRUE(reset.error);
    EXPECT_LT(bodyOf(reset.bytes).size(), 1000u);

    server.setFault("/firmware/dock.fw", FirmwareServer::Fault::ShortBody);
    auto shortBody = httpGet(server.port(), "/firmware/dock.fw");
    // The header announces 1100 bytes, while only the 1000 stored ones are sent.
    EXPECT_NE(shortBody.bytes.find("Content-Length: 1100\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(shortBody.bytes).size(), 1000u);

    server.setFault("/firmware/dock.fw", FirmwareServer::Fault::Oversize);
    EXPECT_GT(bodyOf(httpGet(server.port(), "/firmware/dock.fw").bytes).size(), 200000u);

    server.setFault("/firmware/dock.fw", FirmwareServer::Fault::NeverClose);
    auto open = httpGet(server.port(), "/firmware/dock.fw", 500ms);
    // Without a Content-Length or a close, only the 500 ms idle wait ends the read, yet all 1000
    // bytes were delivered.
    EXPECT_TRUE(open.timedOut);
    EXPECT_EQ(bodyOf(open.bytes).size(), 1000u);
    EXPECT_EQ(open.bytes.find("Content-Length"), std::string::npos);
    // Other requests are still served while that connection stays open.
    EXPECT_EQ(bodyOf(httpGet(server.port(), "/firmware/stable").bytes), "1030,301\n");
    // Four: the reset, short, oversize and never-close requests; the other paths are counted
    // apart.
    EXPECT_EQ(server.countOf("/firmware/dock.fw"), 4u);
}
