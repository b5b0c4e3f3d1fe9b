#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Serial.h"

namespace plovet {

struct board_info_t {
    bool seen = false;
    uint16_t hardware_id = 0;
    uint16_t device_type = 0;
    uint16_t firmware_version = 0;
    int32_t serial_number = 0;
};

struct system_t {
    uint16_t hardware_id = 0;
    std::string name;
    int boards = 0;
};

// Board numbers 1..7 are stored; entry 0 stays unused.
constexpr int kMaxBoards = 8;

struct device_t {
    bool detected = false;
    bool bootloader = false;
    bool ready = false;
    std::unique_ptr<serial_t> port;
    std::string port_path;
    uint16_t hardware_id = 0;
    std::string name;  // nothing fills it
    uint16_t firmware_version = 0;
    std::string serial;
    std::optional<system_t> model;
    board_info_t boards[kMaxBoards];
    int board_count = 0;
    bool retried = false;
};

struct frame_t {
    int destination = 0;
    int source = 0;
    char kind = 0;
    std::string payload;
};

// Process-wide counters (main thread only).
extern uint32_t send_hash_count;
extern uint16_t last_mem_crc;
extern int switch_count;

uint8_t crc2c(std::string_view text);
uint8_t crc2c_len(std::string_view text, size_t n);
// Read up to 2 or 4 hexadecimal digits, stopping at the first other character.
uint8_t ascii_hex_to_uint8(std::string_view text);
uint16_t ascii_hex_to_uint16(std::string_view text);

// The framed line for one transmission (with its tag and line feed); `tag` receives the tag.
std::string device_build_command_line(int board, std::string_view command, uint32_t count, std::string* tag = nullptr);
bool device_is_bootloader_line(std::string_view line, frame_t& out);
std::optional<system_t> device_get_system_from_code(uint16_t hardware_id);
// Fills the dock's identity from a console "mfr:" reply.
void device_parse_identity(device_t& device, std::string_view line);
// Stores a board's first announcement; false when the frame cannot be stored.
bool device_store_announcement(device_t& device, const frame_t& frame);
// The boards the upload and the checks walk: the model's when it is known.
int device_board_total(const device_t& device);

std::unique_ptr<device_t> device_create_from_port(const std::string& path);
bool device_detect_attached(device_t& device);
bool device_is_bootloader_ready(const device_t& device);
void device_switch_to_bootloader(device_t& device);
bool device_send_command(device_t& device, int board, std::string_view command, bool wait, int64_t timeout_ms,
                         bool retry_writes);
void device_stop_pings(device_t& device);
void device_free(std::unique_ptr<device_t>& device);

// Timings of the protocol (pauses scale in tests, time-outs do not).
constexpr int64_t kDetectWindowMs = 7000;
constexpr int64_t kVerifyIntervalMs = 500;
constexpr int64_t kIdIntervalMs = 2000;
constexpr int64_t kWakeIntervalMs = 1000;
constexpr int64_t kWakeWindowMs = 10000;
constexpr int64_t kSwitchAfterCommandMs = 250;
constexpr int64_t kSwitchAfterStopMs = 500;
constexpr int64_t kSwitchRestartMs = 25000;
constexpr int64_t kStopPingPauseMs = 250;
constexpr int64_t kResendPauseMs = 20;
// Only accept about 3 seconds of failing writes for one transmission.
constexpr int64_t kWriteRetryMs = 3000;
constexpr int kMaxTransmissions = 10;
constexpr int kSwitchTries = 5;

}  // namespace plovet
