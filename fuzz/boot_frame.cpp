// A line from the bootloader: as it came, and with a correct checksum added so that
// the fuzzer reaches the frame fields and the board announcement behind the check.
#include "Device.h"
#include "FuzzInput.h"

#include <cstdio>

namespace {

void take(std::string_view line) {
    plovet::frame_t frame;
    if (!plovet::device_is_bootloader_line(line, frame)) return;
    plovet::device_t device;
    plovet::device_store_announcement(device, frame);
    plovet::device_store_announcement(device, frame);
    plovet::device_board_total(device);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = tavrel::fuzz::text(data, size);
    take(input);
    char sum[8];
    std::snprintf(sum, sizeof sum, "|%02X", plovet::crc2c(input));
    take(std::string(input) + sum);
    plovet::ascii_hex_to_uint8(input);
    plovet::ascii_hex_to_uint16(input);
    return 0;
}
