/*
 * Talks to a dock over its serial port. It detects whether the dock answers from its console or
 * from the bootloaders of its numbered boards, switches it into bootloader mode, and sends framed,
 * checksummed commands to single boards with retries. device_create_from_port opens the port and
 * runs detection, which fills the device's identity and board table. It uses either a console
 * identity reply or the boards' announcement frames. Later commands rely on that table. The
 * globals carry the transmission count used in tags, the last CRC a board reported, and the number
 * of failed mode switches, all shared across the process.
 */
#include "Device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "Text.h"

namespace plovet {

// Grows by one for every framed transmission, including resends, so consecutive tags differ.
uint32_t send_hash_count = 0;
// Written only when a CRC request is answered.
uint16_t last_mem_crc = 0;
// Never reset. Once any switch has failed, later calls skip the banner, and all failures share one
// kSwitchTries budget for the run.
int switch_count = 0;

namespace {

// Stops at the first non-hex character or after `digits` characters: "A" gives 10, and "12zz" read
// for four digits gives 0x12.
unsigned read_hex(std::string_view text, size_t digits) {
    unsigned value = 0;
    for (size_t i = 0; i < digits && i < text.size(); ++i) {
        int d = hex_digit(text[i]);
        if (d < 0) break;
        value = value * 16 + static_cast<unsigned>(d);
    }
    return value;
}

bool all_hex(std::string_view text) {
    for (char c : text)
        if (hex_digit(c) < 0) return false;
    return true;
}

struct Model {
    uint16_t id;
    const char* name;
    int boards;
};

// Maps a hub's hardware id to its model name and number of boards; any id not listed is an unknown
// model and fails detection.
constexpr Model kModels[] = {
    {0x1010, "Casklet-A1", 2}, {0x1011, "Casklet-A1R", 2}, {0x1020, "Casklet-B2", 2},       {0x1030, "Casklet-C3", 2},
    {0x1050, "Casklet-E5", 3}, {0x1080, "Casklet-D4", 4},  {0x1131, "Casklet Rack-C3R", 2},
};

// Waits up to the deadline for the next received line.
bool next_line(device_t& device, int64_t deadline, std::string& line) {
    for (;;) {
        // Queued lines are taken first, so even a deadline already past still returns them.
        if (serial_rx_pop(*device.port, line)) return true;
        const int64_t left = deadline - get_absolute_time();
        if (left <= 0) return false;
        serial_rx_wait(*device.port, left);
    }
}

// One write, repeated for a bounded while when asked; false when it never went out.
bool transmit(device_t& device, const std::string& line, bool retry_writes) {
    const int64_t start = get_absolute_time();
    for (;;) {
        if (serial_tx(*device.port, line)) return true;
        if (!retry_writes) return false;
        // A port that stayed away through serial_tx's own wait will not come back soon.
        if (!serial_available(*device.port)) return false;
        if (time_reached(start, kWriteRetryMs)) return false;
        wait_ms(10);
    }
}

}  // namespace

// Returns the two's complement of the byte sum, so the bytes plus the result add up to 0 mod 256.
// Bytes summing to 0x1F3 keep 0xF3 and give 0x0D.
uint8_t crc2c_len(std::string_view text, size_t n) {
    uint8_t sum = 0;
    for (size_t i = 0; i < n && i < text.size(); ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(text[i]));
    return static_cast<uint8_t>(-sum);
}

uint8_t crc2c(std::string_view text) { return crc2c_len(text, text.size()); }

uint8_t ascii_hex_to_uint8(std::string_view text) { return static_cast<uint8_t>(read_hex(text, 2)); }

uint16_t ascii_hex_to_uint16(std::string_view text) { return static_cast<uint16_t>(read_hex(text, 4)); }

// Frames as "@", the board in two hex digits, "00", the command, "|" with the checksum of
// everything before the bar, then the tag. The tag is ">", the board's low hex digit and the count
// in eight hex digits. Board 2 with count 0x1A ends in ">20000001a".
std::string device_build_command_line(int board, std::string_view command, uint32_t count, std::string* tag) {
    char head[8];
    std::snprintf(head, sizeof head, "@%02x00", board & 0xFF);
    std::string line = head;
    line.append(command);
    char tail[32];
    std::snprintf(tail, sizeof tail, "|%02x", crc2c(line));
    line += tail;
    char tagText[16];
    std::snprintf(tagText, sizeof tagText, ">%x%08x", board & 0xF, count);
    if (tag) *tag = tagText;
    line += tagText;
    line += '\n';
    return line;
}

bool device_is_bootloader_line(std::string_view line, frame_t& out) {
    // "@", two addresses, a kind, "|" and two checksum digits at the least.
    if (line.size() < 9 || line[0] != '@') return false;
    // The bar must sit exactly three characters from the end, so any character after the two
    // checksum digits makes the line fail.
    const size_t bar = line.size() - 3;
    if (line[bar] != '|') return false;
    const std::string_view digits = line.substr(bar + 1);
    if (!all_hex(digits)) return false;
    if (read_hex(digits, 2) != crc2c_len(line, bar)) return false;
    out.destination = ascii_hex_to_uint8(line.substr(1, 2));
    out.source = ascii_hex_to_uint8(line.substr(3, 2));
    out.kind = line[5];
    // The payload is cut to 256 characters.
    out.payload = std::string(line.substr(6, bar - 6).substr(0, 256));
    return true;
}

std::optional<system_t> device_get_system_from_code(uint16_t hardware_id) {
    for (const Model& m : kModels)
        if (m.id == hardware_id) return system_t{m.id, m.name, m.boards};
    return std::nullopt;
}

// Splits on commas into name:value tokens, ignoring tokens without a colon and unknown names. The
// firmware version becomes major*100+minor from the numbers on each side of the dot.
void device_parse_identity(device_t& device, std::string_view line) {
    size_t pos = 0;
    // Using <= lets a final token after the last comma be read; pos then passes the end and the
    // loop stops.
    while (pos <= line.size()) {
        size_t comma = line.find(',', pos);
        if (comma == std::string_view::npos) comma = line.size();
        const std::string_view token = line.substr(pos, comma - pos);
        pos = comma + 1;
        const size_t colon = token.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = token.substr(0, colon);
        const std::string_view value = token.substr(colon + 1);
        if (name == "sn") {
            // The serial text holds 17 characters.
            device.serial = std::string(value.substr(0, 17));
        } else if (name == "hwid") {
            device.hardware_id = ascii_hex_to_uint16(value);
            device.model = device_get_system_from_code(device.hardware_id);
        } else if (name == "fw") {
            const size_t dot = value.find('.');
            if (dot == std::string_view::npos) continue;
            const long major = leading_decimal(value.substr(0, dot));
            const long minor = leading_decimal(value.substr(dot + 1));
            device.firmware_version = static_cast<uint16_t>(major * 100 + minor);
        }
    }
}

bool device_store_announcement(device_t& device, const frame_t& frame) {
    // Board numbers outside 1..7 and payloads under 12 characters are rejected. A board already
    // seen keeps its first announcement but still returns true, so board_count counts each board
    // once.
    if (frame.source < 1 || frame.source >= kMaxBoards) return false;
    if (frame.payload.size() < 12) return false;
    board_info_t& b = device.boards[frame.source];
    if (b.seen) return true;
    const std::string_view p = frame.payload;
    b.seen = true;
    // The payload holds four hex digits each of firmware version, hardware id and device type,
    // followed by the decimal serial number.
    b.firmware_version = ascii_hex_to_uint16(p.substr(0, 4));
    b.hardware_id = ascii_hex_to_uint16(p.substr(4, 4));
    b.device_type = ascii_hex_to_uint16(p.substr(8, 4));
    b.serial_number = static_cast<int32_t>(leading_decimal(p.substr(12)));
    device.board_count++;
    return true;
}

// Until detection completes, only the boards that have announced themselves count.
int device_board_total(const device_t& device) {
    if (device.model && device.ready) return device.model->boards;
    return device.board_count;
}

// Tries up to kMaxTransmissions times. With wait false it returns after the first write attempt
// without reading anything. With wait true, a '+' frame from that board ends the command with true
// if its payload is this transmission's tag or does not start with '>'. A '?' frame triggers an
// immediate resend. A CRC request instead accepts only a '-' frame starting "CRC=".
bool device_send_command(device_t& device, int board, std::string_view command, bool wait, int64_t timeout_ms,
                         bool retry_writes) {
    if (!device.port) return false;
    // A dock told to restart goes away; a command that expects no answer is not held
    // back waiting for it to return.
    if (!wait && !serial_available(*device.port)) return false;
    const bool crc_request = command.substr(0, 9) == "!PART_CRC";
    for (int transmission = 0; transmission < kMaxTransmissions; ++transmission) {
        std::string tag;
        // A CRC answer carries no tag: whatever is still queued before the request goes
        // out answers an earlier one and must not vouch for this block.
        if (crc_request) {
            std::string stale;
            while (serial_rx_pop(*device.port, stale)) {}
        }
        // A new count gives every resend a new tag, so a tagged reply to an earlier transmission
        // is not taken for this one.
        const std::string line = device_build_command_line(board, command, send_hash_count, &tag);
        send_hash_count++;
        if (!transmit(device, line, retry_writes)) {
            if (!wait || !retry_writes) return false;
            // The failed transmission still counts; a vanished port ends the command.
            if (!serial_available(*device.port)) return false;
            continue;
        }
        if (!wait) return false;

        const int64_t deadline = get_absolute_time() + timeout_ms;
        std::string received;
        frame_t frame;
        bool resend = false;
        // The loop ends on a '?' or when the deadline passes without an accepted answer, and
        // either case falls through to a resend.
        while (!resend && next_line(device, deadline, received)) {
            if (!device_is_bootloader_line(received, frame)) continue;
            // Only the asked board answers for its block.
            if (frame.source != board) continue;
            if (crc_request) {
                if (frame.kind == '-' && frame.payload.compare(0, 4, "CRC=") == 0) {
                    last_mem_crc = ascii_hex_to_uint16(std::string_view(frame.payload).substr(4));
                    return true;
                }
                continue;
            }
            if (frame.kind == '+') {
                if (frame.payload.empty() || frame.payload[0] != '>') return true;
                if (frame.payload == tag) return true;
            } else if (frame.kind == '?') {
                resend = true;
            }
        }
        // A bare line end and a short unscaled pause come before the next attempt.
        serial_tx(*device.port, "\r\n");
        wait_ms(kResendPauseMs);
    }
    return false;
}

void device_stop_pings(device_t& device) {
    // Works from the highest board down, using the model's count once the dock is ready.
    for (int b = device_board_total(device); b >= 1; --b) {
        device_send_command(device, b, "!STOP_PING", true, 1000, true);
        wait_ms(scaled_ms(kStopPingPauseMs));
    }
}

// Clears all detection state, then for up to kDetectWindowMs sends "Dverify" at most three times
// and "id" repeatedly. A console "mfr:" reply ends detection at once with the dock out of its
// bootloader. Otherwise boards' '*' frames are stored, and the wait ends early once board 1 has
// announced three times.
bool device_detect_attached(device_t& device) {
    device.detected = false;
    device.bootloader = false;
    device.ready = false;
    for (auto& b : device.boards) b = board_info_t{};
    device.board_count = 0;
    if (!device.port) return false;

    const int64_t window = scaled_ms(kDetectWindowMs);
    const int64_t verify_every = scaled_ms(kVerifyIntervalMs);
    const int64_t id_every = scaled_ms(kIdIntervalMs);
    const int64_t start = get_absolute_time();
    int verify_sent = 0;
    int64_t last_verify = 0, last_id = 0;
    bool id_sent = false;
    int board1_announcements = 0;

    while (!time_reached(start, window) && board1_announcements < 3) {
        const int64_t now = get_absolute_time();
        if (verify_sent < 3 && (verify_sent == 0 || now >= last_verify + verify_every)) {
            serial_tx(*device.port, "Dverify\r\n");
            verify_sent++;
            last_verify = now;
        }
        if (!id_sent || now >= last_id + id_every) {
            serial_tx(*device.port, "id\r\n");
            id_sent = true;
            last_id = now;
        }
        // Reads wake at the earliest of the window's end, the next verify and the next id, so
        // probes go out on schedule.
        int64_t wake = start + window;
        if (verify_sent < 3) wake = std::min(wake, last_verify + verify_every);
        wake = std::min(wake, last_id + id_every);

        std::string line;
        while (board1_announcements < 3 && next_line(device, wake, line)) {
            if (line.compare(0, 4, "mfr:") == 0) {
                device.detected = true;
                device_parse_identity(device, line);
                return true;
            }
            frame_t frame;
            if (!device_is_bootloader_line(line, frame) || frame.kind != '*') continue;
            if (!device_store_announcement(device, frame)) continue;
            device.detected = true;
            device.bootloader = true;
            if (frame.source == 1) board1_announcements++;
        }
    }

    // Without board 1 there is no hardware id to pick the model by.
    if (!device.boards[1].seen) return false;

    device.model = device_get_system_from_code(device.boards[1].hardware_id);
    if (!device.model) {
        std::fprintf(stderr, "ERROR: Unknown Quorvex hub type\n");
        return false;
    }
    const int boards = device.model->boards;
    bool all_seen = true;
    for (int b = 1; b <= boards; ++b) all_seen = all_seen && device.boards[b].seen;
    if (all_seen) {
        char text[32];
        // Prints the model's id in four hex digits, a dot, and board 1's serial number padded to
        // four digits; id 0x1080 with serial 42 gives "1080.0042".
        std::snprintf(text, sizeof text, "%04x.%04u", device.model->hardware_id,
                      static_cast<unsigned>(device.boards[1].serial_number));
        device.serial = text;
        device.hardware_id = device.model->hardware_id;
        device.firmware_version = device.boards[1].firmware_version;
        device.ready = true;
        return true;
    }
    // Silent boards are woken only once per device; because retried survives the reset at the top,
    // the repeat pass below cannot recurse again.
    if (device.retried) return false;

    // Wake the boards that stayed silent; board 1 speaks for the dock and is never woken.
    for (int b = 2; b <= boards; ++b) {
        if (device.boards[b].seen) continue;
        const int64_t wake_start = get_absolute_time();
        int64_t last_send = 0;
        bool first = true;
        while (!device.boards[b].seen) {
            if (time_reached(wake_start, scaled_ms(kWakeWindowMs))) {
                std::printf("Board %d not found\r\n", b);
                std::fflush(stdout);
                std::fprintf(stderr,
                             "ERROR: This Quorvex hub is in an unknown state. Please power cycle the hub and try "
                             "again.\n");
                return false;
            }
            if (first || time_reached(last_send, scaled_ms(kWakeIntervalMs))) {
                device_send_command(device, b, "!REBOOT_BOOT", false, 1000, true);
                last_send = get_absolute_time();
                first = false;
            }
            const int64_t wake_at =
                std::min(last_send + scaled_ms(kWakeIntervalMs), wake_start + scaled_ms(kWakeWindowMs));
            std::string line;
            while (next_line(device, wake_at, line)) {
                frame_t frame;
                if (device_is_bootloader_line(line, frame) && frame.kind == '*' && frame.source == b) {
                    // A '*' frame too short to store still marks the board seen so this loop ends.
                    // The pass that follows clears the table, so the board must announce itself
                    // again.
                    if (!device_store_announcement(device, frame)) device.boards[b].seen = true;
                    break;
                }
            }
        }
    }
    device.retried = true;
    return device_detect_attached(device);
}

// bootloader is set by any stored announcement, but ready only when all of the model's boards have
// announced.
bool device_is_bootloader_ready(const device_t& device) { return device.bootloader && device.ready; }

// On any failure the port is closed, the reason printed and null returned.
std::unique_ptr<device_t> device_create_from_port(const std::string& path) {
    auto device = std::make_unique<device_t>();
    device->port_path = path;
    device->port = std::make_unique<serial_t>();
    if (!serial_init(*device->port, path)) {
        device_free(device);
        std::fprintf(stderr, "ERROR: Unable to connect to device on serial port %s\n", path.c_str());
        return nullptr;
    }
    if (!device_detect_attached(*device)) {
        device_free(device);
        std::fprintf(stderr, "ERROR: Unable to detect a Quorvex hub on port %s\n", path.c_str());
        return nullptr;
    }
    return device;
}

// Repeats until a bootloader is seen or switch_count reaches kSwitchTries. Each round tells the
// console to enter boot mode, closes the port, waits out the restart, reopens the port and detects
// again. Callers read device.bootloader for the outcome.
void device_switch_to_bootloader(device_t& device) {
    for (;;) {
        if (switch_count == 0) {
            std::printf("Switching to bootloader\n");
            std::fflush(stdout);
        }
        serial_tx(*device.port, "boot_mode enabled\r\n");
        wait_ms(scaled_ms(kSwitchAfterCommandMs));
        serial_stop(*device.port);
        wait_ms(scaled_ms(kSwitchAfterStopMs));
        serial_free(*device.port);
        // The dock restarts and comes back in its bootloader.
        wait_ms(scaled_ms(kSwitchRestartMs));
        if (!serial_init(*device.port, device.port_path)) {
            std::fprintf(stderr, "ERROR: Unable to reconnect to device on serial port %s\n", device.port_path.c_str());
            return;
        }
        // A device whose retried flag is already set from an earlier detection does not wake
        // silent boards again here.
        device_detect_attached(device);
        if (device.bootloader) return;
        switch_count++;
        if (switch_count >= kSwitchTries) return;
    }
}

// Frees the serial port before dropping the device; a null pointer is left as is.
void device_free(std::unique_ptr<device_t>& device) {
    if (!device) return;
    if (device->port) serial_free(*device->port);
    device.reset();
}

}  // namespace plovet
