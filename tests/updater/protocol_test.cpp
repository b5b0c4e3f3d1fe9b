/*
 * Drives the updater's command and detection code against a scripted dock on a pseudo-terminal
 * pair. Each test builds a ScriptedDock behind a symlink in a temporary directory. The dock's
 * reader thread records every line the updater writes and passes it to a per-test answer function,
 * and replies are built with board_frame so their checksums match. The updater side opens the
 * symlink through open_device or device_create_from_port. The test then checks return values,
 * elapsed time, the globals the calls update and the recorded lines. Announcer threads repeat
 * bootloader frames until detection returns, and are stopped and joined before the dock leaves
 * scope.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "Clock.h"
#include "Device.h"
#include "support/TempDir.h"

using namespace plovet;

namespace {

// Builds one reply frame the way a board sends it: "@00", the source board as two hex digits, the
// kind character and the payload, then "|", crc2c of everything before it as two hex digits, and
// CRLF. For example, board_frame(2, '+', "") gives "@0002+|" followed by the checksum digits and
// "\r\n". The 8-byte head buffer fits "@00", two digits, the kind and the terminator for sources
// up to 0xff.
std::string board_frame(int source, char kind, const std::string& payload) {
    char head[8];
    std::snprintf(head, sizeof head, "@00%02x%c", source, kind);
    std::string body = head + payload;
    char sum[8];
    std::snprintf(sum, sizeof sum, "|%02x", crc2c(body));
    return body + sum + "\r\n";
}

// A dock on a terminal pair: every line the updater writes goes to `answer`, whose
// reply (possibly empty) is written back.
class ScriptedDock {
public:
    using Answer = std::function<std::string(const std::string& line)>;
    // Opens the pair in raw mode so no line discipline alters the bytes, and makes the master
    // non-blocking. It then points `link` at the slave's name so the updater opens it like a real
    // port. The reader thread starts last, after every field it touches is set.
    ScriptedDock(const std::filesystem::path& link, Answer answer) : answer_(std::move(answer)) {
        char name[256];
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) throw std::runtime_error("openpty");
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        std::filesystem::create_symlink(name, link);
        thread_ = std::thread([this] { run(); });
    }
    // run checks stop_ between polls of at most 20 ms, so the join returns within about one poll.
    // The descriptors are closed only after the thread can no longer read them.
    ~ScriptedDock() {
        stop_ = true;
        thread_.join();
        ::close(master_);
        ::close(slave_);
    }
    // Writes bytes to the updater unprompted. The lock serialises this with replies sent from the
    // reader thread, so an announcer's frames never interleave with a reply.
    void say(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        [[maybe_unused]] ssize_t n = ::write(master_, text.data(), text.size());
    }
    // Returns a copy taken under the lock, so the test can inspect it while the reader thread
    // keeps appending.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    // Splits what the updater wrote into lines on '\n' and keeps any '\r', so a bare "\r\n" is
    // recorded as "\r". Each line is recorded before answer_ sees it. The lock is released before
    // the reply goes out because say takes the same non-recursive mutex. A poll timeout or an
    // empty read simply loops back to check stop_.
    void run() {
        std::string pending;
        char buf[512];
        while (!stop_) {
            pollfd pfd{master_, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            pending.append(buf, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    lines_.push_back(line);
                }
                const std::string reply = answer_(line);
                if (!reply.empty()) say(reply);
            }
        }
    }
    Answer answer_;
    int master_ = -1, slave_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Returns the line from its last '>' to the end, with the '>' included, or an empty string when
// the line has none.
std::string tag_of(const std::string& line) {
    const size_t at = line.rfind('>');
    return at == std::string::npos ? "" : line.substr(at);
}

// Wraps an existing port path in a device_t without running detection. A failed serial_init is
// recorded as a test failure, but the device is still returned.
device_t open_device(const std::string& path) {
    device_t device;
    device.port_path = path;
    device.port = std::make_unique<serial_t>();
    EXPECT_TRUE(serial_init(*device.port, path));
    return device;
}

}  // namespace

// Only commands to board 2 are answered. The first draws a board 2 ack with a stale tag, an ack
// from board 1 and a resend request; later commands get an ack echoing their own tag. With
// send_hash_count at 7, the first send carries >200000007. The resend after the '?' follows a bare
// "\r" line and carries >200000008, and the counter ends at 9.
TEST(SendCommand, TaggedAcknowledgementsAndResends) {
    tavtest::TempDir dir;
    const std::string path = (dir / "ttyUSB0").string();
    std::atomic<int> seen{0};
    ScriptedDock dock(path, [&](const std::string& line) -> std::string {
        if (line.rfind("@0200", 0) != 0) return "";
        const int n = ++seen;
        // First a stale tag and an ack from another board, then a resend request,
        // then the right tag.
        if (n == 1) return board_frame(2, '+', ">200000999") + board_frame(1, '+', "") + board_frame(2, '?', "");
        return board_frame(2, '+', tag_of(line));
    });
    device_t device = open_device(path);
    send_hash_count = 7;
    const int64_t start = get_absolute_time();
    EXPECT_TRUE(device_send_command(device, 2, "!STOP_PING", true, 2000, false));
    EXPECT_LT(get_absolute_time() - start, 1500);  // the "?" ended the first wait at once
    EXPECT_EQ(send_hash_count, 9u);
    const auto lines = dock.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(tag_of(lines[0]), ">200000007");
    EXPECT_EQ(lines[1], "\r");
    EXPECT_EQ(tag_of(lines[2]), ">200000008");
    serial_free(*device.port);
}

// Each command to board 2 draws an ack from board 1, an ack from board 3 carrying the right tag,
// and a hand-written board 2 frame with checksum field 00. None of these ends the wait. With a 40
// ms wait, the call gives up after exactly ten transmissions of the command.
TEST(SendCommand, AnswersFromOtherBoardsNeverCountAndTenTransmissionsEnd) {
    tavtest::TempDir dir;
    const std::string path = (dir / "ttyUSB0").string();
    ScriptedDock dock(path, [&](const std::string& line) -> std::string {
        if (line.rfind("@02", 0) != 0) return "";
        return board_frame(1, '+', "") + board_frame(3, '+', tag_of(line)) + "@0002+|00\r\n";
    });
    device_t device = open_device(path);
    EXPECT_FALSE(device_send_command(device, 2, ";10", true, 40, false));
    size_t commands = 0;
    for (const auto& l : dock.lines()) commands += l.rfind("@0200;10|", 0) == 0;
    EXPECT_EQ(commands, 10u);
    // Not waiting: sent once, and the result is false.
    EXPECT_FALSE(device_send_command(device, 2, "!FINISH 0300", false, 3000, true));
    serial_free(*device.port);
}

// Each CRC request draws an ack and a VER answer from board 1, plus CRC answers from boards 3 and
// 1 ahead of board 2's own. The parsed value must therefore come from board 2 alone.
TEST(SendCommand, CrcReplyCountsOnlyFromTheAskedBoard) {
    tavtest::TempDir dir;
    const std::string path = (dir / "ttyUSB0").string();
    std::atomic<bool> board2_answers{true};
    ScriptedDock dock(path, [&](const std::string& line) -> std::string {
        if (line.find("!PART_CRC=004000") == std::string::npos) return "";
        std::string reply = board_frame(1, '+', "") + board_frame(1, '-', "VER=1") + board_frame(3, '-', "CRC=bEeF") +
                            board_frame(1, '-', "CRC=DEAD");
        if (board2_answers) reply += board_frame(2, '-', "CRC=1234");
        return reply;
    });
    device_t device = open_device(path);
    // A late answer of board 2 to an earlier request is already waiting.
    dock.say(board_frame(2, '-', "CRC=0BAD"));
    // Blocks until the stale answer is queued on the updater side, so it is already waiting when
    // the command is sent. The expected 0x1234 shows it was not taken as the reply.
    ASSERT_TRUE(serial_rx_wait(*device.port, 2000));
    last_mem_crc = 0;
    EXPECT_TRUE(device_send_command(device, 2, "!PART_CRC=004000", true, 2000, true));
    EXPECT_EQ(last_mem_crc, 0x1234);

    // Answers from other boards alone never end the wait.
    board2_answers = false;
    last_mem_crc = 0;
    EXPECT_FALSE(device_send_command(device, 2, "!PART_CRC=004000", true, 40, true));
    // The other boards' CRC answers leave last_mem_crc untouched, and the call reports failure.
    EXPECT_EQ(last_mem_crc, 0);
    serial_free(*device.port);
}

// The dock answers only "id\r", replying with a console identity line. The expectations show hwid
// read as hex (1030 becomes 0x1030), fw "1.07" read as 107, and sn kept as text. They also show
// the updater writes "Dverify\r" before "id\r".
TEST(Detection, ConsoleIdentity) {
    tavtest::TempDir dir;
    const std::string path = (dir / "ttyUSB0").string();
    ScriptedDock dock(path, [&](const std::string& line) -> std::string {
        if (line == "id\r") return ">>mfr:Quorvex,sn:1234,hwid:1030,fw:1.07\r\n";
        return "";
    });
    auto device = device_create_from_port(path);
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->detected);
    EXPECT_FALSE(device->bootloader);
    EXPECT_FALSE(device_is_bootloader_ready(*device));
    EXPECT_EQ(device->hardware_id, 0x1030);
    EXPECT_EQ(device->firmware_version, 107);
    EXPECT_EQ(device->serial, "1234");
    const auto lines = dock.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Dverify\r");
    EXPECT_EQ(lines[1], "id\r");
    device_free(device);
}

TEST(Detection, BootloaderBoardsMakeTheDockReady) {
    tavtest::TempDir dir;
    const std::string path = (dir / "ttyUSB0").string();
    ScriptedDock dock(path, [](const std::string&) { return std::string(); });
    std::atomic<bool> stop{false};
    // Repeats one round of bootloader announcements every 50 ms until detection returns, so the
    // frames are there whenever the updater listens.
    std::thread announcer([&] {
        while (!stop) {
            dock.say(board_frame(2, '*',
                                 "012910300201"
                                 "77") +
                     board_frame(1, '*',
                                 "012C10300101"
                                 "42") +
                     board_frame(9, '*',
                                 "012C10300101"
                                 "42"));
            wait_ms(50);
        }
    });
    // Blocks until detection ends. Only then is the announcer stopped and joined, which must
    // happen before the dock is destroyed because the thread writes through it.
    auto device = device_create_from_port(path);
    stop = true;
    announcer.join();
    ASSERT_TRUE(device);
    // The expectations tie the serial "1030.0042" and firmware version 0x012C to board 1's
    // announcement, and device type 0x0201 to board 2's. Board 9's copy of board 1's announcement
    // leaves the board count at two.
    EXPECT_TRUE(device_is_bootloader_ready(*device));
    EXPECT_EQ(device->serial, "1030.0042");
    EXPECT_EQ(device->firmware_version, 0x012C);
    EXPECT_EQ(device->board_count, 2);
    ASSERT_TRUE(device->model);
    EXPECT_EQ(device->model->name, "Casklet-C3");
    EXPECT_EQ(device->boards[2].device_type, 0x0201);
    device_free(device);
}

// Only board 1 announces, using a hardware id the test expects the updater to reject, so detection
// returns null.
TEST(Detection, UnknownHardwareIdFails) {
    tavtest::TempDir dir;
    const std::string path = (dir / "ttyUSB0").string();
    ScriptedDock dock(path, [](const std::string&) { return std::string(); });
    std::atomic<bool> stop{false};
    std::thread announcer([&] {
        while (!stop) {
            dock.say(board_frame(1, '*',
                                 "012C99990101"
                                 "42"));
            wait_ms(50);
        }
    });
    auto device = device_create_from_port(path);
    stop = true;
    announcer.join();
    EXPECT_FALSE(device);
}

// Removes the dock's node and waits up to two seconds for the port to notice. It then checks that
// a send that does not wait for an answer fails within 100 ms instead of waiting for the port to
// return.
TEST(SendCommand, FireAndForgetIsNotHeldForAVanishedPort) {
    tavtest::TempDir dir;
    const std::string path = (dir / "ttyUSB0").string();
    ScriptedDock dock(path, [](const std::string&) { return std::string(); });
    device_t device = open_device(path);
    std::filesystem::remove(path);  // the dock restarts and its node goes away
    for (int i = 0; i < 200 && serial_available(*device.port); ++i) wait_ms(10);
    ASSERT_FALSE(serial_available(*device.port));
    const int64_t start = get_absolute_time();
    EXPECT_FALSE(device_send_command(device, 1, "!REBOOT_NORMAL", false, 1000, true));
    EXPECT_LT(get_absolute_time() - start, 100);
    serial_free(*device.port);
}
