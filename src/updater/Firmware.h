#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plovet {

struct device_t;

struct hex_line_t {
    uint32_t address = 0;
    std::string text;
};

constexpr uint32_t kFlashStart = 0x4000;
constexpr uint32_t kImageSize = 0x1C000;
// Firmware files on disk are regular files of at most this size.
constexpr uint64_t kMaxFirmwareFileSize = 16 * 1024 * 1024;

struct fw_part_t {
    uint16_t device_type = 0;
    std::vector<std::vector<hex_line_t>> blocks;  // upload blocks in address order
    std::vector<hex_line_t> records;              // record lines as read
    uint32_t highest_address = 0;
    std::vector<uint8_t> image;  // flash from 0x4000; byte i is address 0x4000 + i
    uint8_t block_size = 0;
};

struct cfw_t {
    bool valid = false;
    int version = 0;
    std::vector<fw_part_t> parts;
};

// False (file invalid) for anything but a readable regular file of bounded size.
bool cfw_load_file(const std::string& path, cfw_t& file);
// Whether the text's last line (line ends aside) is a part's closing "!!!!!!!!" line.
bool cfw_text_complete(std::string_view text);
// Leaves the file invalid when a record's checksum does not add up (or a record long
// enough for it is not hexadecimal) or memory ran out.
void cfw_load_data(std::string_view text, cfw_t& file);
void cfw_pfw_populate(fw_part_t& part);
const fw_part_t* cfw_get_for_device_type(const cfw_t& file, uint16_t device_type);
uint16_t cfw_get_crc_for_firmware(const fw_part_t& part, uint32_t offset);
// Whether some part has a block to upload: a file whose records all lie outside the
// boards' flash would write nothing at all.
bool cfw_writes_flash(const cfw_t& file);
// 0: the file does not fit the dock; 1: no board is older; 2: some board is older.
int cfw_check_device_status(const cfw_t& file, const device_t& device);
void cfw_free(cfw_t& file);
uint16_t crc16_ccitt(const uint8_t* bytes, size_t length);
// One type 5 upload record of 16 bytes: ";10AAAAAA05<data>CC".
hex_line_t build_hex_cmd(uint32_t address, int type, const uint8_t* data, int count);

}  // namespace plovet
