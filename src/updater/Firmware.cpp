#include "Firmware.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "Device.h"
#include "Text.h"

namespace plovet {

namespace {

// Exactly `digits` hexadecimal digits from `pos`; false when any is missing.
bool hex_field(std::string_view text, size_t pos, size_t digits, uint32_t& value) {
    if (pos + digits > text.size()) return false;
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
        int d = hex_digit(text[pos + i]);
        if (d < 0) return false;
        value = value * 16 + static_cast<uint32_t>(d);
    }
    return true;
}

// A record long enough to carry its checksum must be hexadecimal throughout and add
// up to 0 with it: a damaged line would otherwise put wrong bytes into the flash while
// the block CRCs, computed from the same image, still agree. Records too short for
// their byte count are skipped when the image is built.
bool record_damaged(std::string_view line) {
    uint32_t count = 0;
    if (!hex_field(line, 1, 2, count)) return false;
    const size_t end = 1 + 2 * (1 + 2 + 1 + count + 1);
    if (line.size() < end) return false;
    uint32_t sum = 0;
    for (size_t pos = 1; pos < end; pos += 2) {
        uint32_t byte = 0;
        if (!hex_field(line, pos, 2, byte)) return true;
        sum += byte;
    }
    return (sum & 0xFF) != 0;
}

bool layout_for(uint16_t device_type, uint32_t& highest, uint8_t& block_size) {
    if (device_type >= 0x201 && device_type <= 0x204) {
        highest = 0xFFFF;
        block_size = 64;
        return true;
    }
    if (device_type >= 0x101 && device_type <= 0x103) {
        highest = 0x1FFFF;
        block_size = 128;
        return true;
    }
    return false;
}

// Places the part's data records into the image; returns the highest address written,
// or 0 when nothing was placed.
uint32_t place_records(fw_part_t& part) {
    uint32_t upper = 0;
    uint32_t highest_placed = 0;
    for (const hex_line_t& record : part.records) {
        const std::string_view line = record.text;
        uint32_t count, address, type;
        if (!hex_field(line, 1, 2, count) || !hex_field(line, 3, 4, address) || !hex_field(line, 7, 2, type)) continue;
        if (type == 4) {
            uint32_t high;
            if (hex_field(line, 9, 4, high)) upper = high << 16;
            continue;
        }
        if (type != 0 || count == 0) continue;
        const uint32_t start = upper + address;
        if (start < kFlashStart || start > part.highest_address) continue;
        // A record shorter than its byte count claims is skipped whole.
        std::vector<uint8_t> bytes(count);
        bool whole = true;
        for (uint32_t i = 0; i < count && whole; ++i) {
            uint32_t b = 0;
            whole = hex_field(line, 9 + 2 * i, 2, b);
            bytes[i] = static_cast<uint8_t>(b);
        }
        if (!whole) continue;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t at = start + i;
            // Nothing goes past the board's flash.
            if (at > part.highest_address) break;
            part.image[at - kFlashStart] = bytes[i];
            highest_placed = std::max(highest_placed, at);
        }
    }
    return highest_placed;
}

}  // namespace

uint16_t crc16_ccitt(const uint8_t* bytes, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ (static_cast<uint16_t>(bytes[i]) << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

hex_line_t build_hex_cmd(uint32_t address, int type, const uint8_t* data, int count) {
    char text[16];
    std::snprintf(text, sizeof text, ";%02X%06X%02X", count & 0xFF, address & 0xFFFFFF, type & 0xFF);
    std::string line = text;
    unsigned sum = static_cast<unsigned>(count & 0xFF) + ((address >> 16) & 0xFF) + ((address >> 8) & 0xFF) +
                   (address & 0xFF) + static_cast<unsigned>(type & 0xFF);
    for (int i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, "%02X", data[i]);
        line += text;
        sum += data[i];
    }
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(-sum) & 0xFF);
    line += text;
    return hex_line_t{address, line};
}

void cfw_pfw_populate(fw_part_t& part) {
    part.blocks.clear();
    part.image.assign(kImageSize, 0xFF);
    if (!layout_for(part.device_type, part.highest_address, part.block_size)) return;
    const uint32_t highest = place_records(part);
    if (highest < kFlashStart) return;
    // Blocks end at the highest byte written, so an unaligned last record goes whole.
    const uint32_t end = (highest / part.block_size) * part.block_size + part.block_size;
    for (uint32_t block = kFlashStart; block < end; block += part.block_size) {
        std::vector<hex_line_t> records;
        for (uint32_t at = block; at < block + part.block_size; at += 16)
            records.push_back(build_hex_cmd(at, 5, &part.image[at - kFlashStart], 16));
        part.blocks.push_back(std::move(records));
    }
}

namespace {

bool load_data(std::string_view text, cfw_t& file) {
    fw_part_t* part = nullptr;
    bool skipping = false;  // inside a part of a board kind we have no flash layout for
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        if (line.substr(0, 3) == "___") {
            file.version = static_cast<int>(leading_decimal(line.substr(3)));
            continue;
        }
        if (!part && !skipping) {
            if (line.substr(0, 3) == ">>>") {
                uint32_t type = 0;
                for (size_t i = 3; i < 7 && i < line.size() && hex_digit(line[i]) >= 0; ++i)
                    type = type * 16 + static_cast<uint32_t>(hex_digit(line[i]));
                uint32_t highest;
                uint8_t block_size;
                if (layout_for(static_cast<uint16_t>(type), highest, block_size)) {
                    file.parts.emplace_back();
                    part = &file.parts.back();
                    part->device_type = static_cast<uint16_t>(type);
                } else {
                    skipping = true;
                }
            }
            continue;
        }
        if (line.substr(0, 8) == "!!!!!!!!") {
            part = nullptr;
            skipping = false;
            continue;
        }
        if (skipping) continue;
        while (!line.empty() && static_cast<unsigned char>(line.back()) <= 0x1F) line.remove_suffix(1);
        if (record_damaged(line)) return false;
        part->records.push_back(hex_line_t{0, std::string(line)});
    }
    for (fw_part_t& p : file.parts) cfw_pfw_populate(p);
    return true;
}

void report_no_memory() { std::fprintf(stderr, "ERROR: Unable to allocate memory\n"); }

}  // namespace

void cfw_load_data(std::string_view text, cfw_t& file) {
    file = cfw_t{};
    try {
        if (!load_data(text, file)) {
            file = cfw_t{};
            return;
        }
    } catch (const std::bad_alloc&) {
        file = cfw_t{};
        report_no_memory();
        return;
    }
    file.valid = true;
}

bool cfw_load_file(const std::string& path, cfw_t& file) {
    file = cfw_t{};
    // Only a regular file of bounded size: a folder cannot be read, a FIFO would block
    // before anything is printed, and a device such as /dev/zero never ends. Checked
    // before the open (which a device or a FIFO could act on) and again on what was opened.
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    bool ok = false;
    try {
        struct stat opened {};
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_size >= 0 &&
            static_cast<uint64_t>(opened.st_size) <= kMaxFirmwareFileSize) {
            text.reserve(static_cast<size_t>(opened.st_size));
            char piece[65536];
            for (;;) {
                const ssize_t n = ::read(fd, piece, sizeof piece);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ok = n == 0;
                    break;
                }
                // A file that grows while it is read is held to the same bound.
                if (text.size() + static_cast<size_t>(n) > kMaxFirmwareFileSize) break;
                text.append(piece, static_cast<size_t>(n));
            }
        }
    } catch (const std::bad_alloc&) {
        report_no_memory();
        ok = false;
    }
    ::close(fd);
    if (!ok) return false;
    cfw_load_data(text, file);
    return file.valid;
}

bool cfw_text_complete(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    const size_t newline = text.rfind('\n');
    const std::string_view last = newline == std::string_view::npos ? text : text.substr(newline + 1);
    return last.substr(0, 8) == "!!!!!!!!";
}

const fw_part_t* cfw_get_for_device_type(const cfw_t& file, uint16_t device_type) {
    for (const fw_part_t& p : file.parts)
        if (p.device_type == device_type) return &p;
    return nullptr;
}

uint16_t cfw_get_crc_for_firmware(const fw_part_t& part, uint32_t offset) {
    if (part.block_size == 0 || part.image.size() < kImageSize || offset > kImageSize - part.block_size) return 0;
    return crc16_ccitt(&part.image[offset], part.block_size);
}

bool cfw_writes_flash(const cfw_t& file) {
    return std::any_of(file.parts.begin(), file.parts.end(), [](const fw_part_t& p) { return !p.blocks.empty(); });
}

int cfw_check_device_status(const cfw_t& file, const device_t& device) {
    const int boards = device_board_total(device);
    if (boards <= 0) return 1;
    if (file.parts.empty()) return 0;
    bool older = false;
    for (int b = 1; b <= boards && b < kMaxBoards; ++b) {
        const board_info_t& info = device.boards[b];
        if (!cfw_get_for_device_type(file, info.device_type)) return 0;
        if (info.firmware_version < file.version) older = true;
    }
    return older ? 2 : 1;
}

void cfw_free(cfw_t& file) { file = cfw_t{}; }

}  // namespace plovet
