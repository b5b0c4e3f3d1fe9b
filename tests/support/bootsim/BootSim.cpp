/*
 * Runs a simulated dock on one background thread. run() reads the pseudo-terminal, splits the
 * bytes into lines and hands each to onLine, which sends console text to onConsoleLine and '@'
 * frames through onFrame to handleCommand. The same thread fires the tasks in timers_
 * (announcements, mode switches, delayed acknowledgements, raw sends) while holding mutex_, so
 * send() and all board state are used only with that lock held. Public controls lock mutex_ to set
 * fault counters or read the logs, and changed_ wakes waiters after each handled line or plug
 * change. With paced set, rxClock_ and txClock_ model the wire so that answers leave when a real
 * link would deliver them.
 */
#include "support/bootsim/BootSim.h"

#include <algorithm>
#include <cstdio>
#include <sys/prctl.h>

namespace tavtest {

namespace {

using Clock = std::chrono::steady_clock;

// Each board's flash model is 128 KiB. Records and CRC blocks must lie wholly inside it, and
// flash() clips reads to it.
constexpr size_t kFlashSize = 0x20000;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly `digits` hexadecimal characters at pos; -1 when any is missing or not hex.
long readHex(std::string_view text, size_t pos, size_t digits) {
    // The bounds check comes first, so a short text gives -1 instead of reading past its end; e.g.
    // readHex("@01", 1, 4) is -1.
    if (pos + digits > text.size()) return -1;
    long value = 0;
    for (size_t i = 0; i < digits; ++i) {
        int v = hexValue(text[pos + i]);
        if (v < 0) return -1;
        // Digits are read most significant first: "1f" gives 1*16 + 15 = 31.
        value = value * 16 + v;
    }
    return value;
}

std::string hex(unsigned value, int digits, bool upper) {
    char buffer[16];
    // %0*x takes the width from digits and pads with zeros: hex(10, 2, false) is "0a" and
    // hex(0xBEEF, 4, true) is "BEEF"; a value wider than digits is not cut.
    std::snprintf(buffer, sizeof buffer, upper ? "%0*X" : "%0*x", digits, value);
    return buffer;
}

// Paced mode only: sleep, then spin the last stretch, since a sleeping thread wakes up
// tens of microseconds late and that would be charged to the program under test.
void waitUntilPrecisely(Clock::time_point due) {
    // The last 150 us are left to the busy loop; if due is already past, sleep_until returns at
    // once and the loop does nothing.
    std::this_thread::sleep_until(due - std::chrono::microseconds(150));
    while (Clock::now() < due) {}
}

}  // namespace

uint16_t crc16Ccitt(const uint8_t* data, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        // Each byte enters the top 8 bits; then eight shifts move one bit out each, folding in
        // 0x1021 whenever a 1 leaves bit 15.
        crc ^= static_cast<uint16_t>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

uint8_t frameChecksum(std::string_view text) {
    unsigned sum = 0;
    for (unsigned char c : text) sum += c;
    // Negating the sum in unsigned arithmetic and keeping the low byte gives the complement modulo
    // 256: for "@01" the bytes add to 64+48+49 = 161, the checksum is 95, and 161 + 95 = 256.
    return static_cast<uint8_t>(-sum);
}

std::string bootFrame(int destination, int source, char kind, std::string_view payload) {
    // Example: bootFrame(0, 1, '+', ">1") builds "@0001+>1", whose bytes sum to 411, so the result
    // is "@0001+>1|65".
    std::string body = "@" + hex(static_cast<unsigned>(destination), 2, false) +
                       hex(static_cast<unsigned>(source), 2, false) + kind + std::string(payload);
    return body + "|" + hex(frameChecksum(body), 2, false);
}

BootSim::Config BootSim::dock(uint16_t hardwareId, int boardCount, uint16_t deviceType, uint16_t version) {
    Config config;
    config.hardwareId = hardwareId;
    config.consoleVersion = version;
    for (int b = 1; b <= boardCount; ++b)
        config.boards.push_back(Board{b, hardwareId, deviceType, version, static_cast<uint32_t>(41 + b), Wake::Awake});
    return config;
}

// Device types 0x201 through 0x204 get 64-byte CRC blocks and all others get 128 bytes;
// handleCommand uses this size for !PART_CRC.
size_t BootSim::blockSizeFor(uint16_t deviceType) { return (deviceType >= 0x201 && deviceType <= 0x204) ? 64 : 128; }

BootSim::BootSim(std::string linkPath, Config config)
    : linkPath_(std::move(linkPath)), config_(std::move(config)), pty_(linkPath_), mode_(config_.mode) {
    for (const auto& setup : config_.boards) {
        BoardState state;
        state.setup = setup;
        state.awake = setup.wake == Wake::Awake;
        // Unwritten flash reads as 0xFF, which is what flash() returns wherever no record has
        // landed.
        state.flash.assign(kFlashSize, 0xFF);
        boards_.push_back(std::move(state));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first announcement comes after half an interval, e.g. 100 ms with the default 200.
        // schedule() expects mutex_ to be held, as it is on every other path.
        schedule(config_.announceInterval / 2, [this] { announceTick(); });
    }
    // The thread starts last, once boards_ and the first timer exist, because run() reads them
    // immediately.
    thread_ = std::thread([this] { run(); });
}

BootSim::~BootSim() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // run() checks stop_ at the top of its loop, so join() returns once the current read or
        // sleep ends.
        stop_ = true;
    }
    thread_.join();
}

BootSim::Mode BootSim::mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_;
}

void BootSim::schedule(Clock::duration after, std::function<void()> task) {
    // timers_ is unsorted. run() searches it for due entries, and among several due entries the
    // earlier-scheduled one runs first.
    timers_.push_back(Timed{Clock::now() + after, std::move(task)});
}

void BootSim::run() {
    // Paced answers must not oversleep by the default 50 us of timer slack.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    for (;;) {
        auto timeout = std::chrono::milliseconds(20);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stop_) return;
            // Run every due timer; a timer may add more.
            for (;;) {
                auto now = Clock::now();
                auto due = std::find_if(timers_.begin(), timers_.end(), [&](const Timed& t) { return t.at <= now; });
                if (due == timers_.end()) break;
                // Each task is moved out and erased before it runs, because a task may schedule()
                // into timers_ and invalidate the iterator; the search then starts again.
                auto task = std::move(due->task);
                timers_.erase(due);
                task();
            }
            auto now = Clock::now();
            for (const auto& t : timers_) {
                // The wait is cut to the nearest timer's distance, truncated to whole
                // milliseconds, plus 1 ms, so the next pass finds it due; e.g. a timer 7.4 ms away
                // gives 8 ms.
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(t.at - now) + std::chrono::milliseconds(1);
                timeout = std::min(timeout, left);
            }
            // A timer that became due meanwhile can give a negative value, which is clamped to 0
            // so the read returns at once.
            timeout = std::max(timeout, std::chrono::milliseconds(0));
        }
        // While unplugged the thread only sleeps, so timers such as a scheduled re-plug still run
        // on time.
        if (!pty_.plugged()) {
            std::this_thread::sleep_for(timeout);
            continue;
        }
        std::string data = pty_.read(timeout);
        if (data.empty()) continue;
        // A chunk that arrives while the previous one would still be on the wire is modelled as
        // following it: start is never earlier than rxClock_, the end of the last chunk.
        auto start = std::max(Clock::now(), rxClock_);
        size_t lineStart = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_ += data;
            // Any bytes from the program keep announcements going for another 10 s in
            // announceTick.
            lastActivity_ = Clock::now();
        }
        for (size_t i = 0; i < data.size(); ++i) {
            if (data[i] != '\n') continue;
            std::string line = data.substr(lineStart, i + 1 - lineStart);
            size_t wire = line.size();
            // Byte i+1 of the chunk ends at start + (i+1) * 86.8 us; e.g. a 12-byte line at the
            // head of the chunk ends about 1.04 ms after start.
            auto lineEnd = start + kByteTime * (i + 1);
            if (config_.paced) waitUntilPrecisely(lineEnd);
            std::lock_guard<std::mutex> lock(mutex_);
            // A line begun in an earlier chunk is completed here, and its wire count includes that
            // earlier part.
            line = pending_ + line;
            wire += pending_.size();
            pending_.clear();
            // lineDone_ lets send() time paced answers from the line's wire end. It is reset after
            // onLine so that sends from timers use the current time.
            if (config_.paced) lineDone_ = lineEnd;
            // The start passed on is lineEnd minus the line's whole wire length, i.e. when its
            // first byte arrived.
            onLine(line, wire, lineEnd - kByteTime * wire);
            lineDone_ = {};
            changed_.notify_all();
            lineStart = i + 1;
            // A link that dropped at this line loses whatever followed it.
            if (!pty_.plugged()) {
                lineStart = data.size();
                break;
            }
        }
        // rxClock_ is used only on this thread, so it is updated outside the lock.
        rxClock_ = start + kByteTime * data.size();
        std::lock_guard<std::mutex> lock(mutex_);
        // The unfinished tail after the last newline waits here for the rest of its line; it is
        // empty when the link dropped, since lineStart was moved to the end.
        pending_ += data.substr(lineStart);
        // A line without an end that grows without bound is noise; forget it.
        if (pending_.size() > 4096) pending_.clear();
    }
}

void BootSim::send(const std::string& bytes) {
    if (config_.paced) {
        // An answer starts when the line it answers was complete on the wire, not when
        // this thread woke up after it; the adapter then holds it for its latency.
        auto from = lineDone_ != Clock::time_point{} ? lineDone_ : Clock::now();
        // Answers queue behind one another. Each ends bytes.size() byte times after the later of
        // the line end and the previous answer's end; e.g. a 12-byte answer to a line done at T,
        // on an idle link, is due at T + 1.04 ms + replyLatency.
        txClock_ = std::max(from, txClock_) + kByteTime * bytes.size();
        const auto due = txClock_ + config_.replyLatency;
        waitUntilPrecisely(due);
        auto late = Clock::now() - due;
        // Only overshoot is counted; uploadStats reports the part accumulated since the first
        // record.
        if (late > Clock::duration::zero()) lateness_ += late;
    } else if (config_.replyLatency > Clock::duration::zero()) {
        waitUntilPrecisely(Clock::now() + config_.replyLatency);
    }
    txTotal_ += bytes.size();
    // send() runs with mutex_ held, so paced waits hold off public controls and waiters for as
    // long as they last.
    pty_.write(bytes);
}

void BootSim::onLine(const std::string& raw, size_t wireBytes, Clock::time_point start) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A data record is '@', four address digits, then ';'. The first one in bootloader mode starts
    // the upload statistics and takes the byte totals and lateness reached so far as their base.
    bool record = mode_ == Mode::Bootloader && line.size() > 5 && line[0] == '@' && line[5] == ';';
    if (record && !stats_.started) {
        stats_.started = true;
        stats_.start = start;
        statsRxBase_ = rxTotal_;
        statsTxBase_ = txTotal_;
        statsLateBase_ = lateness_;
    }
    // rxTotal_ grows only after the base is taken, so the first record's own bytes count in the
    // statistics.
    rxTotal_ += wireBytes;
    // A bare line end is counted on the wire but otherwise ignored.
    if (line.empty()) return;
    if (mode_ == Mode::Console) {
        onConsoleLine(line);
    } else if (line[0] == '@') {
        onFrame(line);
    }
}

void BootSim::onConsoleLine(const std::string& line) {
    consoleLines_.push_back(line);
    if (line == "id") {
        char version[16];
        // consoleVersion holds major*100 + minor, so 107 prints as 1.07 and 300 as 3.00.
        std::snprintf(version, sizeof version, "%u.%02u", config_.consoleVersion / 100u, config_.consoleVersion % 100u);
        std::string reply = "mfr:Quorvex,sn:" + config_.serialText + ",hwid:" + hex(config_.hardwareId, 4, false) +
                            ",fw:" + version + "\r\n>>";
        send(reply);
        return;
    }
    // Every other console line, unknown ones included, gets just the prompt.
    send("\r\n>>");
    if (line == "boot_mode enabled") {
        // The switch is counted even when it is refused.
        ++switches_;
        if (refuseSwitch_) return;
        // Two timers run the switch: the link goes away after switchDelay, and after
        // reenumerateDelay more the dock returns in bootloader mode with its boards reset to their
        // configured wake state and announcing.
        schedule(config_.switchDelay, [this] { unplugLocked(); });
        schedule(config_.switchDelay + config_.reenumerateDelay, [this] {
            mode_ = Mode::Bootloader;
            for (auto& board : boards_) {
                board.awake = board.setup.wake == Wake::Awake;
                board.pinging = true;
            }
            plugLocked();
        });
    }
}

BootSim::BoardState* BootSim::boardByNumber(int number) {
    for (auto& board : boards_)
        if (board.setup.number == number) return &board;
    return nullptr;
}

void BootSim::onFrame(const std::string& line) {
    // rfind takes the last '|', so a '|' inside the command stays part of it.
    size_t bar = line.rfind('|');
    long destination = readHex(line, 1, 2);
    // The destination is read before validation so that an existing board can still answer a
    // damaged frame.
    BoardState* board = destination >= 0 ? boardByNumber(static_cast<int>(destination)) : nullptr;
    long checksum = bar == std::string::npos ? -1 : readHex(line, bar + 1, 2);
    bool shaped =
        bar != std::string::npos && bar >= 6 && checksum >= 0 && (line.size() == bar + 3 || line[bar + 3] == '>');
    if (!shaped || frameChecksum(std::string_view(line).substr(0, bar)) != checksum) {
        ++badFrames_;
        // Only a board that exists, is awake and answers at all sends '?'; a damaged frame for an
        // unknown address only counts as bad.
        if (board && board->awake && board->setup.wake != Wake::Never)
            send(bootFrame(0, board->setup.number, '?', "") + "\r\n");
        return;
    }
    // The command is what lies between the four address digits and '|'; the tag keeps its leading
    // '>' and is empty when absent.
    std::string command = line.substr(5, bar - 5);
    std::string tag = line.substr(bar + 3);
    // Every well-formed frame is logged, even one for an unknown board.
    commands_.push_back(Command{static_cast<int>(destination), command, tag, Clock::now()});
    if (board) handleCommand(*board, command, tag);
    // lastTag_ is set after handling, so a stale acknowledgement repeats the tag of the frame
    // before the current one.
    lastTag_ = tag;
}

void BootSim::handleCommand(BoardState& board, const std::string& command, const std::string& tag) {
    if (board.setup.wake == Wake::Never) return;
    if (!board.awake) {
        // A sleeping board wakes only on !REBOOT_BOOT and announces itself 20 ms later, if the
        // dock is then in bootloader mode and plugged. It ignores any other command without
        // answering.
        if (command.rfind("!REBOOT_BOOT", 0) == 0) {
            board.awake = true;
            board.pinging = true;
            int number = board.setup.number;
            schedule(std::chrono::milliseconds(20), [this, number] {
                BoardState* b = boardByNumber(number);
                if (b && mode_ == Mode::Bootloader && pty_.plugged()) announce(*b);
            });
        }
        return;
    }
    if (command.empty()) return;
    if (command[0] == ';') {
        if (nakRecords_ != 0) {
            // A positive count is used up one record at a time; a negative one such as kAlways
            // applies every time.
            if (nakRecords_ > 0) --nakRecords_;
            ++badFrames_;
            send(bootFrame(0, board.setup.number, '?', "") + "\r\n");
            return;
        }
        // The link drops at the n-th record, which is neither written nor answered. dropLinkAt_
        // becomes -1 so the drop happens once, and every board resumes announcing on re-plug.
        if (dropLinkAt_ > 0 && --dropLinkAt_ == 0) {
            dropLinkAt_ = -1;
            unplugLocked();
            schedule(downtime_, [this] {
                for (auto& b : boards_) b.pinging = true;
                plugLocked();
            });
            return;
        }
        // ";" count(2) address(6) type(2) data(2*count) checksum(2)
        long count = readHex(command, 1, 2);
        long address = readHex(command, 3, 6);
        long type = readHex(command, 9, 2);
        // A record is accepted only with type 5, a positive count, exactly 11 + 2*count + 2
        // characters, and data that ends inside the flash.
        bool ok = count > 0 && address >= 0 && type == 5 && command.size() == 11 + 2 * static_cast<size_t>(count) + 2 &&
                  static_cast<size_t>(address + count) <= kFlashSize;
        std::vector<uint8_t> bytes;
        if (ok) {
            unsigned sum = 0;
            // The sum runs over every byte after ';', checksum included, and must be 0 modulo 256;
            // in the example above, 02 00 40 00 05 AB CD 41 add up to 512.
            for (size_t pos = 1; pos + 1 < command.size() && ok; pos += 2) {
                long v = readHex(command, pos, 2);
                if (v < 0) ok = false;
                sum += static_cast<unsigned>(v);
                if (pos >= 11 && pos < 11 + 2 * static_cast<size_t>(count)) bytes.push_back(static_cast<uint8_t>(v));
            }
            ok = ok && (sum & 0xFF) == 0;
        }
        if (!ok) {
            ++badFrames_;
            send(bootFrame(0, board.setup.number, '?', "") + "\r\n");
            return;
        }
        // Flash is written only after every check passes, so a rejected record leaves it
        // untouched.
        std::copy(bytes.begin(), bytes.end(), board.flash.begin() + address);
        ++stats_.records;
        // Only data records pass record=true, so acknowledgement faults never touch setup
        // commands.
        ack(board.setup.number, tag, true);
        return;
    }
    if (command.rfind("!PART_CRC=", 0) == 0) {
        // The address is the six hex digits right after "!PART_CRC="; the block runs blockSizeFor
        // bytes from it and must fit inside the flash.
        long address = readHex(command, 10, 6);
        size_t size = blockSizeFor(board.setup.deviceType);
        if (address < 0 || static_cast<size_t>(address) + size > kFlashSize) {
            send(bootFrame(0, board.setup.number, '?', "") + "\r\n");
            return;
        }
        uint16_t crc = crc16Ccitt(board.flash.data() + address, size);
        if (wrongCrc_ != 0) {
            if (wrongCrc_ > 0) --wrongCrc_;
            // Flipping the lowest bit makes the answer differ from the true CRC in exactly one
            // bit.
            crc ^= 0x0001;
        }
        send(bootFrame(0, board.setup.number, '-', "CRC=" + hex(crc, 4, true)) + "\r\n");
        // Each CRC answer moves the end of the statistics and refreshes their byte counts, so they
        // span the first record to the latest CRC answer.
        if (stats_.started) {
            stats_.end = Clock::now();
            stats_.rxBytes = rxTotal_ - statsRxBase_;
            stats_.txBytes = txTotal_ - statsTxBase_;
            stats_.lateness = lateness_ - statsLateBase_;
            ++stats_.crcReplies;
        }
        return;
    }
    if (command.rfind("!STOP_PING", 0) == 0) {
        board.pinging = false;
        ack(board.setup.number, tag, false);
        return;
    }
    // An awake board stays silent on !REBOOT_BOOT and only resumes announcing. !REBOOT_NORMAL gets
    // no answer either, and any other command is acknowledged with its tag.
    if (command.rfind("!REBOOT_BOOT", 0) == 0) {
        board.pinging = true;
        return;
    }
    if (command.rfind("!REBOOT_NORMAL", 0) == 0) return;
    ack(board.setup.number, tag, false);
}

void BootSim::ack(int board, const std::string& tag, bool record) {
    std::string payload = tag;
    if (record) {
        if (dropAcks_ != 0) {
            if (dropAcks_ > 0) --dropAcks_;
            return;
        }
        if (staleAcks_ != 0) {
            if (staleAcks_ > 0) --staleAcks_;
            // With no earlier frame, the stale tag is the fixed ">000000000".
            payload = lastTag_.empty() ? ">000000000" : lastTag_;
        }
        // untagged_ is applied after the stale substitution, so it overrides it.
        if (untagged_) payload.clear();
        if (lateAcks_ != 0) {
            if (lateAcks_ > 0) --lateAcks_;
            std::string frame = bootFrame(0, board, '+', payload) + "\r\n";
            // The delayed frame is built now with the current payload; it is lost if the link is
            // down when the delay ends.
            schedule(lateDelay_, [this, frame] {
                if (pty_.plugged()) send(frame);
            });
            return;
        }
    }
    send(bootFrame(0, board, '+', payload) + "\r\n");
}

void BootSim::announce(BoardState& board) {
    char payload[64];
    // Version, hardware id and device type are written as four upper-case hex digits each, then
    // the serial in decimal; e.g. 300, 0x1030, 0x0101 and 42 give "012C1030010142".
    std::snprintf(payload, sizeof payload, "%04X%04X%04X%u", board.setup.version, board.setup.hardwareId,
                  board.setup.deviceType, board.setup.serial);
    std::string text = payload;
    // announcements counts every announcement, so only the first shortAnnouncements ones are cut,
    // e.g. to "012C103001".
    if (board.announcements++ < board.setup.shortAnnouncements) text.resize(10);
    send(bootFrame(0, board.setup.number, '*', text) + "\r\n");
}

void BootSim::announceTick() {
    // lastActivity_ is also set on plug and restart, so a freshly plugged dock announces for 10 s
    // even if the program writes nothing.
    const bool listened = Clock::now() - lastActivity_ < std::chrono::seconds(10);
    if (mode_ == Mode::Bootloader && pty_.plugged() && listened)
        for (auto& board : boards_)
            if (board.awake && board.pinging && board.setup.wake != Wake::Never) announce(board);
    // announceTick reschedules itself every time, so its timer chain runs for the object's whole
    // life, even while unplugged or in console mode.
    schedule(config_.announceInterval, [this] { announceTick(); });
}

void BootSim::unplugLocked() {
    pty_.unplug();
    // Half-received input is dropped along with the link.
    pending_.clear();
    changed_.notify_all();
}

void BootSim::plugLocked() {
    pty_.plug();
    // Plugging counts as activity, so announcements start again.
    lastActivity_ = Clock::now();
    changed_.notify_all();
}

void BootSim::dropAcks(int n) {
    std::lock_guard<std::mutex> l(mutex_);
    dropAcks_ = n;
}
void BootSim::lateAcks(int n, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> l(mutex_);
    lateAcks_ = n;
    lateDelay_ = delay;
}
void BootSim::staleTagAcks(int n) {
    std::lock_guard<std::mutex> l(mutex_);
    staleAcks_ = n;
}
void BootSim::untaggedAcks(bool on) {
    std::lock_guard<std::mutex> l(mutex_);
    untagged_ = on;
}
void BootSim::nakRecords(int n) {
    std::lock_guard<std::mutex> l(mutex_);
    nakRecords_ = n;
}
void BootSim::wrongCrc(int n) {
    std::lock_guard<std::mutex> l(mutex_);
    wrongCrc_ = n;
}
void BootSim::dropLinkAfterRecords(int n, std::chrono::milliseconds downtime) {
    std::lock_guard<std::mutex> l(mutex_);
    dropLinkAt_ = n;
    downtime_ = downtime;
}
void BootSim::refuseSwitch(bool on) {
    std::lock_guard<std::mutex> l(mutex_);
    refuseSwitch_ = on;
}
void BootSim::clearFaults() {
    std::lock_guard<std::mutex> l(mutex_);
    // Every counter goes back to 0 and the link drop back to -1, kAlways settings included.
    dropAcks_ = lateAcks_ = staleAcks_ = nakRecords_ = wrongCrc_ = 0;
    untagged_ = refuseSwitch_ = false;
    dropLinkAt_ = -1;
}

void BootSim::sendRaw(std::string bytes) {
    std::lock_guard<std::mutex> l(mutex_);
    // The bytes go out from the dock thread through a zero-delay timer, so they are ordered with
    // the answers; they are dropped if the link is down by then.
    schedule(Clock::duration::zero(), [this, bytes = std::move(bytes)] {
        if (pty_.plugged()) send(bytes);
    });
}

void BootSim::unplug() {
    std::lock_guard<std::mutex> l(mutex_);
    unplugLocked();
}
void BootSim::plug() {
    std::lock_guard<std::mutex> l(mutex_);
    plugLocked();
}

void BootSim::restart(Mode mode) {
    std::lock_guard<std::mutex> l(mutex_);
    mode_ = mode;
    // Boards return to their configured wake state but keep their flash and announcement counts;
    // the link's plug state is left as it is.
    pending_.clear();
    for (auto& board : boards_) {
        board.awake = board.setup.wake == Wake::Awake;
        board.pinging = true;
    }
    lastActivity_ = Clock::now();
    changed_.notify_all();
}

std::vector<BootSim::Command> BootSim::commands() const {
    std::lock_guard<std::mutex> l(mutex_);
    return commands_;
}

std::vector<std::string> BootSim::consoleLines() const {
    std::lock_guard<std::mutex> l(mutex_);
    return consoleLines_;
}

size_t BootSim::countOf(int board, std::string_view prefix) const {
    std::lock_guard<std::mutex> l(mutex_);
    return static_cast<size_t>(std::count_if(commands_.begin(), commands_.end(), [&](const Command& c) {
        // prefix matches the start of the command text, so "!PART" counts every !PART_CRC.
        return c.board == board && std::string_view(c.text).substr(0, prefix.size()) == prefix;
    }));
}

bool BootSim::waitForCommand(int board, std::string_view prefix, std::chrono::milliseconds timeout,
                             size_t count) const {
    // count is the total logged so far, including commands that came before the call.
    return waitUntil([&] { return countOf(board, prefix) >= count; }, timeout);
}

bool BootSim::waitForMode(Mode mode, std::chrono::milliseconds timeout) const {
    // The dock counts as being in a mode only while plugged, so waiting for Bootloader after a
    // switch also covers the re-plug.
    return waitUntil([&] { return this->mode() == mode && pty_.plugged(); }, timeout);
}

bool BootSim::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // done() is checked without mutex_ held, because countOf and mode() lock it themselves.
        // The 20 ms wait bounds the delay when a change comes without a notify.
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
}

std::vector<uint8_t> BootSim::flash(int board, uint32_t address, size_t length) const {
    std::lock_guard<std::mutex> l(mutex_);
    for (const auto& b : boards_) {
        if (b.setup.number != board) continue;
        if (address >= kFlashSize) return {};
        // Reads are clipped at the end of flash; an unknown board or an address past the end gives
        // an empty vector.
        length = std::min(length, kFlashSize - address);
        return std::vector<uint8_t>(b.flash.begin() + address, b.flash.begin() + address + length);
    }
    return {};
}

size_t BootSim::badFrames() const {
    std::lock_guard<std::mutex> l(mutex_);
    return badFrames_;
}
size_t BootSim::switches() const {
    std::lock_guard<std::mutex> l(mutex_);
    return switches_;
}
BootSim::UploadStats BootSim::uploadStats() const {
    std::lock_guard<std::mutex> l(mutex_);
    return stats_;
}
std::string BootSim::received() const {
    std::lock_guard<std::mutex> l(mutex_);
    return received_;
}

}  // namespace tavtest
