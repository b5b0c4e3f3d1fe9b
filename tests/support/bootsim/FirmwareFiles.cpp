/*
 * Builds firmware update files for tests and the flash image a board should hold after one is
 * uploaded. patternBytes supplies repeatable data, firmwareText lays each part out as a
 * device-type section of Intel-HEX lines produced by hexRecord, and expectedImage pads the same
 * part to whole blocks whose size comes from blockSizeFor.
 */
#include "support/bootsim/FirmwareFiles.h"

#include <algorithm>
#include <cstdio>

namespace tavtest {

std::vector<uint8_t> patternBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    // The seed is scrambled first, so neighbouring seeds start the generator from unrelated
    // states.
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Each byte is bits 16..23 of the generator state, since the low bits of this kind of
        // generator repeat quickly.
        out[i] = static_cast<uint8_t>(x >> 16);
        // A byte that comes out 0xFF, the erased-flash value, is replaced by the low byte of its
        // index, so the pattern rarely looks like unwritten flash.
        if (out[i] == 0xFF) out[i] = static_cast<uint8_t>(i);
    }
    return out;
}

// Any type outside 0x201..0x204 gets 128, including types the updater may not know.
size_t blockSizeFor(uint16_t deviceType) { return (deviceType >= 0x201 && deviceType <= 0x204) ? 64 : 128; }

std::string hexRecord(uint16_t address, uint8_t type, const std::vector<uint8_t>& data) {
    char buffer[16];
    std::string line = ":";
    // The checksum covers the count, both address bytes, the type and every data byte; only its
    // low byte matters.
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(buffer, sizeof buffer, "%02X%04X%02X", static_cast<unsigned>(data.size()), address, type);
    line += buffer;
    for (uint8_t b : data) {
        std::snprintf(buffer, sizeof buffer, "%02X", b);
        line += buffer;
        sum += b;
    }
    // The checksum is the two's complement of the low byte of the sum. For the end record
    // hexRecord(0, 1, {}) the sum is 1, giving ":00000001FF".
    std::snprintf(buffer, sizeof buffer, "%02X", static_cast<unsigned>(-sum) & 0xFF);
    return line + buffer;
}

std::string firmwareText(int version, const std::vector<FirmwarePart>& parts, bool lfOnly) {
    const std::string eol = lfOnly ? "\n" : "\r\n";
    std::string text = "___" + std::to_string(version) + eol;
    for (const auto& part : parts) {
        char type[8];
        std::snprintf(type, sizeof type, "%04X", part.deviceType);
        text += ">>>" + std::string(type) + eol;
        // upper starts at 0, so a type 4 record appears only when a chunk lies above the first 64
        // KiB. With start 0xFFF0 the second chunk at 0x10000 is preceded by ":020000040001F9".
        uint32_t upper = 0;
        for (size_t i = 0; i < part.bytes.size(); i += 16) {
            uint32_t address = part.start + static_cast<uint32_t>(i);
            if ((address >> 16) != upper) {
                upper = address >> 16;
                text += hexRecord(0, 4, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}) + eol;
            }
            // Only the last chunk can be shorter than 16 bytes.
            size_t n = std::min<size_t>(16, part.bytes.size() - i);
            std::vector<uint8_t> data(part.bytes.begin() + i, part.bytes.begin() + i + n);
            text += hexRecord(static_cast<uint16_t>(address & 0xFFFF), 0, data) + eol;
        }
        // Every section ends with an end-of-file record and then the "!!!!!!!!" line, even when
        // the part has no bytes.
        text += hexRecord(0, 1, {}) + eol;
        text += "!!!!!!!!" + eol;
    }
    return text;
}

FirmwareImage expectedImage(const FirmwarePart& part) {
    FirmwareImage image;
    image.blockSize = blockSizeFor(part.deviceType);
    // An empty part yields an image with no bytes, so blocks() is 0.
    if (part.bytes.empty()) return image;
    uint32_t highest = part.start + static_cast<uint32_t>(part.bytes.size()) - 1;
    // Rounds the highest placed address up to the end of its block. With start 0x4000 and 344
    // bytes the highest is 0x4157, the end is 0x4180, and the image is 384 bytes or 3 blocks.
    uint32_t end = highest / image.blockSize * image.blockSize + image.blockSize;
    image.bytes.assign(end - image.begin, 0xFF);
    // The image always starts at image.begin, and part.start is only an offset into it. Bytes
    // between begin and start stay 0xFF.
    for (size_t i = 0; i < part.bytes.size(); ++i) image.bytes[part.start - image.begin + i] = part.bytes[i];
    return image;
}

}  // namespace tavtest
