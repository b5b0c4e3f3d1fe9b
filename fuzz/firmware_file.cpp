// A firmware file: its parts checked block by block (the first one placed again, as
// placing is the slow part), and the file compared with a dock of a few boards.
#include "Device.h"
#include "Firmware.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    plovet::cfw_t file;
    plovet::cfw_load_data(tavrel::fuzz::text(data, size), file);
    plovet::device_t device;
    for (auto& part : file.parts) {
        if (&part == &file.parts.front()) plovet::cfw_pfw_populate(part);
        for (size_t block = 0; block < part.blocks.size(); ++block)
            plovet::cfw_get_crc_for_firmware(part, static_cast<uint32_t>(block * part.block_size));
        if (device.board_count + 1 < plovet::kMaxBoards) {
            auto& board = device.boards[++device.board_count];
            board.seen = true;
            board.device_type = part.device_type;
        }
    }
    plovet::cfw_check_device_status(file, device);
    plovet::cfw_free(file);
    return 0;
}
