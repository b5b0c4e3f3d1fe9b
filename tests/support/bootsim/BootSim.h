#pragma once

// A simulated dock for the firmware updater, on a pseudo-terminal: in its console it
// answers "id" with its identity line and takes "boot_mode enabled"; in its bootloader
// its boards announce themselves, acknowledge framed commands, write data records into
// a flash model, answer "!PART_CRC" from that flash and log every command.
//
//     tavtest::TempDir dir;
//     auto config = tavtest::BootSim::dock(0x1030, 2, 0x0101, 300);  // two boards, in bootloader
//     config.mode = tavtest::BootSim::Mode::Console;                  // or start in the console
//     tavtest::BootSim sim(dir.str() + "/ttyUSB0", config);
//     sim.wrongCrc(1);                               // the next CRC answer is wrong
//     sim.dropLinkAfterRecords(10, 300ms);           // the link drops at the tenth record
//     ... run plovet --port dir/ttyUSB0 ...
//     ASSERT_TRUE(sim.waitForCommand(1, "!FINISH", 10s));
//     EXPECT_EQ(sim.flash(1, 0x4000, image.size()), image);
//
// "boot_mode enabled" makes the console dock vanish (unplug) and come back in its
// bootloader (plug behind the same link), as a re-enumerating dock does.
// Boards announce themselves every announceInterval while the program has written
// something in the last 10 s (or the dock was plugged in since), so an unread terminal
// never fills up. Every control is thread-safe; every wait is bounded. Faults that concern
// acknowledgements apply to data records only, so the setup commands stay undisturbed.
// With paced set, every byte takes 86.8 us on the wire each way (115200 baud); with
// replyLatency set, every answer is held that much longer, as an adapter's latency timer does.

#include "support/Pty.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavtest {

// CRC-16, polynomial 0x1021, initial 0xFFFF, most significant bit first, no reflection,
// no final exclusive-or.
uint16_t crc16Ccitt(const uint8_t* data, size_t length);
// The byte that makes the sum of all bytes of the text, itself included, 0 modulo 256.
uint8_t frameChecksum(std::string_view text);
// A board's frame: "@", destination, source (two hex digits each), kind, payload, "|", checksum.
std::string bootFrame(int destination, int source, char kind, std::string_view payload);
// Wire time of one byte at 115200 baud with 10 bits per byte.
inline constexpr std::chrono::nanoseconds kByteTime{86806};

class BootSim {
public:
    enum class Mode { Console, Bootloader };
    enum class Wake {
        Awake,     // announces itself from the start
        MustWake,  // silent until it receives "!REBOOT_BOOT"
        Never,     // never answers anything
    };

    struct Board {
        int number = 1;
        uint16_t hardwareId = 0x1030;
        uint16_t deviceType = 0x0101;
        uint16_t version = 300;
        uint32_t serial = 42;
        Wake wake = Wake::Awake;
        // The first n announcements carry a payload cut to 10 characters.
        int shortAnnouncements = 0;
    };

    struct Config {
        Mode mode = Mode::Bootloader;
        // Console identity: "mfr:Quorvex,sn:<serial>,hwid:<hex>,fw:<major>.<minor>".
        uint16_t hardwareId = 0x1030;
        std::string serialText = "CK001234";
        uint16_t consoleVersion = 107;
        std::vector<Board> boards;
        std::chrono::milliseconds announceInterval{200};
        // After "boot_mode enabled": gone after switchDelay, back after reenumerateDelay more.
        std::chrono::milliseconds switchDelay{100};
        std::chrono::milliseconds reenumerateDelay{500};
        bool paced = false;
        // A USB serial adapter's latency timer: every answer is held this long before the
        // program sees it (16 ms is the common default, 1 ms in low-latency mode).
        std::chrono::milliseconds replyLatency{0};
    };

    // A dock of hardwareId with boards 1..boardCount of one device type and version.
    static Config dock(uint16_t hardwareId, int boardCount, uint16_t deviceType, uint16_t version);

    // One command a board received (framed lines only), tag and line end removed.
    struct Command {
        int board = 0;
        std::string text;
        std::string tag;
        std::chrono::steady_clock::time_point at;
    };

    // Bytes on the wire during the upload: from the first data record to the latest CRC answer.
    struct UploadStats {
        bool started = false;
        uint64_t rxBytes = 0;  // from the program
        uint64_t txBytes = 0;  // to the program
        std::chrono::steady_clock::time_point start, end;
        uint64_t records = 0;
        uint64_t crcReplies = 0;
        // How much later than due the paced answers went out in all (the simulator's own delay).
        std::chrono::nanoseconds lateness{0};
    };

    BootSim(std::string linkPath, Config config);
    ~BootSim();
    BootSim(const BootSim&) = delete;
    BootSim& operator=(const BootSim&) = delete;

    const std::string& linkPath() const { return linkPath_; }
    Mode mode() const;

    // --- faults (counts are "the next n"; kAlways = every one) -------------------
    static constexpr int kAlways = -1;
    void dropAcks(int n);                                   // records get no acknowledgement
    void lateAcks(int n, std::chrono::milliseconds delay);  // acknowledged after delay
    void staleTagAcks(int n);                               // acknowledged with the previous tag
    void untaggedAcks(bool on);                             // "+" without the tag
    void nakRecords(int n);                                 // "?" as if the record came in damaged
    void wrongCrc(int n);                                   // CRC answers off by one bit
    // The link drops when the n-th data record (counted from now) arrives, and returns later.
    void dropLinkAfterRecords(int n, std::chrono::milliseconds downtime);
    // The console ignores "boot_mode enabled".
    void refuseSwitch(bool on);
    void clearFaults();

    // Raw bytes to the program, written on the dock's thread in order with its answers.
    void sendRaw(std::string bytes);

    // The whole dock vanishes / returns (in its current mode).
    void unplug();
    void plug();
    // The boards restart in the given mode behind the same link; the flash is kept.
    void restart(Mode mode);

    // --- what the dock saw -------------------------------------------------------
    std::vector<Command> commands() const;
    // Console lines received (line end removed).
    std::vector<std::string> consoleLines() const;
    size_t countOf(int board, std::string_view prefix) const;
    bool waitForCommand(int board, std::string_view prefix, std::chrono::milliseconds timeout, size_t count = 1) const;
    bool waitForMode(Mode mode, std::chrono::milliseconds timeout) const;
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;
    // Flash contents of a board (0xFF where nothing was written).
    std::vector<uint8_t> flash(int board, uint32_t address, size_t length) const;
    // Frames that failed their checksum or format and were answered with "?".
    size_t badFrames() const;
    size_t switches() const;
    UploadStats uploadStats() const;
    // Every byte the program wrote, as received.
    std::string received() const;

private:
    struct BoardState {
        Board setup;
        bool awake = true;
        bool pinging = true;
        int announcements = 0;
        std::vector<uint8_t> flash;
    };
    struct Timed {
        std::chrono::steady_clock::time_point at;
        std::function<void()> task;
    };

    void run();
    void schedule(std::chrono::steady_clock::duration after, std::function<void()> task);
    void send(const std::string& bytes);
    void onLine(const std::string& line, size_t wireBytes, std::chrono::steady_clock::time_point start);
    void onConsoleLine(const std::string& line);
    void onFrame(const std::string& line);
    void handleCommand(BoardState& board, const std::string& command, const std::string& tag);
    void ack(int board, const std::string& tag, bool record);
    void announceTick();
    void announce(BoardState& board);
    BoardState* boardByNumber(int number);
    void goBootloader();
    void unplugLocked();
    void plugLocked();
    static size_t blockSizeFor(uint16_t deviceType);

    std::string linkPath_;
    Config config_;
    Pty pty_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Mode mode_;
    std::vector<BoardState> boards_;
    std::vector<Timed> timers_;
    std::vector<Command> commands_;
    std::vector<std::string> consoleLines_;
    std::string received_;
    std::string pending_;
    std::string lastTag_;
    int dropAcks_ = 0, lateAcks_ = 0, staleAcks_ = 0, nakRecords_ = 0, wrongCrc_ = 0;
    std::chrono::milliseconds lateDelay_{0};
    bool untagged_ = false;
    bool refuseSwitch_ = false;
    int dropLinkAt_ = -1;
    std::chrono::milliseconds downtime_{0};
    size_t badFrames_ = 0;
    size_t switches_ = 0;
    uint64_t rxTotal_ = 0, txTotal_ = 0;
    UploadStats stats_;
    uint64_t statsRxBase_ = 0, statsTxBase_ = 0;
    std::chrono::nanoseconds statsLateBase_{0};
    std::chrono::steady_clock::time_point rxClock_{}, txClock_{};
    // While a paced line is handled: when its last byte arrived on the wire.
    std::chrono::steady_clock::time_point lineDone_{};
    std::chrono::nanoseconds lateness_{0};
    // Last bytes from the program (or the last plug): announcements pause when nobody
    // has spoken for a while, so an unread terminal never fills up.
    std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tavtest
