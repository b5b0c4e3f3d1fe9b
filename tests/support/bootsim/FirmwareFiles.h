#pragma once

// Firmware files for the updater's tests: a version line, then per device type a
// ">>>" section of Intel-HEX records ending in a "!!!!!!!!" line. The expected flash
// image of a part lets a test compare what a simulated board holds after an upload.
//
//     tavtest::FirmwarePart part{0x0101, 0x4000, tavtest::patternBytes(3 * 128, 7)};
//     tavtest::writeFile(dir / "dock.fw", tavtest::firmwareText(301, {part}));
//     auto image = tavtest::expectedImage(part);       // 0x4000 .. end of the last block
//     EXPECT_EQ(sim.flash(1, image.begin, image.bytes.size()), image.bytes);

#include <cstdint>
#include <string>
#include <vector>

namespace tavtest {

struct FirmwarePart {
    uint16_t deviceType = 0x0101;
    uint32_t start = 0x4000;     // flash address of the first byte
    std::vector<uint8_t> bytes;  // written in records of 16 bytes (the last may be shorter)
};

// n bytes of a repeatable pattern that differs per seed (and is never all 0xFF).
std::vector<uint8_t> patternBytes(size_t n, uint32_t seed);

// 64 for device types 0x201..0x204, 128 for 0x101..0x103.
size_t blockSizeFor(uint16_t deviceType);

// One Intel-HEX line (":" count address type data checksum, upper-case), without a line end.
std::string hexRecord(uint16_t address, uint8_t type, const std::vector<uint8_t>& data);

// The whole file: "___<version>", then each part; lines end in "\r\n" unless lf is set.
std::string firmwareText(int version, const std::vector<FirmwarePart>& parts, bool lfOnly = false);

struct FirmwareImage {
    uint32_t begin = 0x4000;
    size_t blockSize = 128;
    std::vector<uint8_t> bytes;  // begin .. end of the last block, 0xFF where nothing was placed
    size_t blocks() const { return bytes.size() / blockSize; }
    uint32_t end() const { return begin + static_cast<uint32_t>(bytes.size()); }
};

// What a board's flash from 0x4000 holds after an upload of the part: the blocks run up to
// the block holding the highest byte placed.
FirmwareImage expectedImage(const FirmwarePart& part);

}  // namespace tavtest
