/*
 * Tests the firmware file support: a CRC-16, building upload records, parsing text into per-board
 * parts with records and fixed-size blocks, skipping or rejecting records, telling whether a text
 * is complete, reading files from disk under a size bound, and comparing a file with a dock's
 * boards. In the texts used here, a "___" line gives the version and ">>>" opens a part for a
 * board type. Record lines start with ":", and an "!!!!!!!!" line closes a part. Most tests load
 * text with cfw_load_data and then inspect parts, blocks and CRCs. dock_with builds device_t
 * values for cfw_check_device_status.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "Device.h"
#include "Firmware.h"
#include "support/TempDir.h"

using namespace plovet;

namespace {

// Four bytes at 0x4010 for a 64-byte board, two bytes at 0x10000 for a 128-byte board.
const char* kTinyFile =
    "___301\r\n"
    ">>>0201\r\n"
    ":0440100001020304A2\r\n"
    "!!!!!!!!\r\n"
    ">>>0101\n"
    ":020000040001F9\n"
    ":02000000AABB99\n"
    "!!!!!!!!\n";

// Fills boards from index 1, leaving index 0 untouched, and board_count ends as the last index
// used. For example, two pairs set boards[1] and boards[2] and a board_count of 2. An empty list
// leaves device_t's default board_count.
device_t dock_with(std::initializer_list<std::pair<uint16_t, uint16_t>> boards) {
    device_t device;
    int n = 1;
    for (auto [type, version] : boards) {
        device.boards[n].seen = true;
        device.boards[n].device_type = type;
        device.boards[n].firmware_version = version;
        device.board_count = n++;
    }
    return device;
}

}  // namespace

TEST(Crc16, MatchesTheCcittFalseCheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(crc16_ccitt(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x29B1);
    // An empty input gives 0xFFFF, the CCITT-FALSE starting value.
    EXPECT_EQ(crc16_ccitt(nullptr, 0), 0xFFFF);
}

TEST(UploadRecord, HasAddressDataAndChecksum) {
    uint8_t ff[16];
    std::fill(std::begin(ff), std::end(ff), 0xFF);
    hex_line_t record = build_hex_cmd(0x4000, 5, ff, 16);
    // The text is ';', then the count 10, a six-digit address 004000, the 5 given as third
    // argument, the data, and a checksum. BB is the two's complement of the low byte of
    // 0x10+0x00+0x40+0x00+0x05+16×0xFF = 0x1045.
    EXPECT_EQ(record.text, ";1000400005" + std::string(32, 'F') + "BB");
    EXPECT_EQ(record.address, 0x4000u);
    uint8_t data[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xAB};
    // Above 64 KiB the six-digit address field carries the high byte, so 0x10080 shows as 010080.
    EXPECT_EQ(build_hex_cmd(0x10080, 5, data, 16).text.substr(0, 11), ";1001008005");
}

TEST(FirmwareFile, TinyFileGivesKnownBlocksAndCrcs) {
    cfw_t file;
    cfw_load_data(kTinyFile, file);
    ASSERT_TRUE(file.valid);
    EXPECT_EQ(file.version, 301);
    ASSERT_EQ(file.parts.size(), 2u);

    const fw_part_t& small = file.parts[0];
    EXPECT_EQ(small.device_type, 0x201);
    EXPECT_EQ(small.block_size, 64);
    EXPECT_EQ(small.records.size(), 1u);
    EXPECT_EQ(small.records[0].text, ":0440100001020304A2");  // carriage return gone
    ASSERT_EQ(small.blocks.size(), 1u);
    // A 64-byte block is sent as four 16-byte records at 0x4000, 0x4010, 0x4020 and 0x4030. Bytes
    // the file does not set are 0xFF, as the first record shows.
    ASSERT_EQ(small.blocks[0].size(), 4u);
    EXPECT_EQ(small.blocks[0][0].text, ";1000400005" + std::string(32, 'F') + "BB");
    // Characters 11 to 18 are the first four data bytes, after ';' (1), the count (2), the address
    // (6) and the 05 (2).
    EXPECT_EQ(small.blocks[0][1].text.substr(11, 8), "01020304");
    EXPECT_EQ(small.blocks[0][3].address, 0x4030u);
    EXPECT_EQ(cfw_get_crc_for_firmware(small, 0), 0xCEB7);

    const fw_part_t& big = file.parts[1];
    EXPECT_EQ(big.device_type, 0x101);
    EXPECT_EQ(big.block_size, 128);
    // The 128-byte part spans 0x4000 up to the end of the block holding 0x10000, so there are
    // 0xC080 / 128 = 385 blocks. The last block starts at 0x10000 and is eight 16-byte records.
    ASSERT_EQ(big.blocks.size(), (0x10080u - 0x4000u) / 128);
    EXPECT_EQ(big.blocks.back().size(), 8u);
    EXPECT_EQ(big.blocks.back()[0].address, 0x10000u);
    // The second argument is a byte offset from 0x4000, so 0xC000 selects the last block.
    EXPECT_EQ(cfw_get_crc_for_firmware(big, 0x10000 - 0x4000), 0x2742);
    EXPECT_EQ(cfw_get_crc_for_firmware(big, 0), 0x1DA3);  // untouched blocks are sent as 0xFF
    EXPECT_EQ(cfw_get_for_device_type(file, 0x101), &file.parts[1]);
    EXPECT_EQ(cfw_get_for_device_type(file, 0x202), nullptr);
}

TEST(FirmwareFile, RecordsOutsideTheFlashOrShortAreSkipped) {
    struct Case {
        const char* name;
        std::string part;
        size_t blocks;
    };
    const Case cases[] = {
        {"below 0x4000", ">>>0201\n:103FF000000102030405060708090A0B0C0D0E0F49\n", 0},
        {"above a small board", ">>>0201\n:020000040001F9\n:10000000000102030405060708090A0B0C0D0E0F78\n", 0},
        {"0x10000 fits a big board", ">>>0101\n:020000040001F9\n:02000000AABB99\n", (0x10080 - 0x4000) / 128},
        {"short record", ">>>0201\n:10401000010203\n", 0},
        {"zero count", ">>>0201\n:00401000B0\n", 0},
        {"unknown record type", ">>>0201\n:024010030102A8\n", 0},
        {"unknown board kind", ">>>0301\n:0440100001020304AA\n", 0},
    };
    for (const Case& c : cases) {
        cfw_t file;
        // Each case is wrapped in a version line and a closing line. A skipped record still leaves
        // the file valid, and only the block count drops to 0.
        cfw_load_data("___100\n" + c.part + "!!!!!!!!\n", file);
        ASSERT_TRUE(file.valid) << c.name;
        size_t blocks = 0;
        // Sums across all parts, since a case may yield one part or none.
        for (const auto& p : file.parts) blocks += p.blocks.size();
        EXPECT_EQ(blocks, c.blocks) << c.name;
        // Such a file writes nothing at all, and the updater refuses it.
        EXPECT_EQ(cfw_writes_flash(file), c.blocks > 0) << c.name;
    }
    // One part with something to write is enough.
    cfw_t mixed;
    // The first part's only record lies below 0x4000, so that part writes nothing. The second
    // part's record lands in flash.
    cfw_load_data(std::string("___100\n") + ">>>0201\n:103FF000000102030405060708090A0B0C0D0E0F49\n!!!!!!!!\n" +
                      ">>>0101\n:0440100001020304A2\n!!!!!!!!\n",
                  mixed);
    EXPECT_TRUE(cfw_writes_flash(mixed));
}

TEST(FirmwareFile, UnalignedLastRecordIsWrittenWhole) {
    cfw_t file;
    // Sixteen bytes at 0x4038 cross the 64-byte boundary at 0x4040. That gives two blocks, at
    // 0x4000 and 0x4040, read at offsets 0 and 64.
    cfw_load_data("___1\n>>>0201\n:10403800000102030405060708090A0B0C0D0E0F00\n!!!!!!!!\n", file);
    ASSERT_EQ(file.parts.size(), 1u);
    const fw_part_t& part = file.parts[0];
    ASSERT_EQ(part.blocks.size(), 2u);
    EXPECT_EQ(cfw_get_crc_for_firmware(part, 0), 0x7106);
    EXPECT_EQ(cfw_get_crc_for_firmware(part, 64), 0x6840);
}

TEST(FirmwareFile, RecordsNeverPassTheBoardsFlash) {
    cfw_t file;
    // Starts inside a 64 KiB board and runs past its end.
    cfw_load_data("___1\n>>>0201\n:10FFF800000102030405060708090A0B0C0D0E0F81\n!!!!!!!!\n", file);
    ASSERT_EQ(file.parts.size(), 1u);
    EXPECT_EQ(file.parts[0].blocks.size(), (0x10000u - 0x4000u) / 64);
    EXPECT_EQ(file.parts[0].blocks.back().back().address, 0xFFF0u);
}

TEST(FirmwareFile, VersionAndPartsLines) {
    cfw_t file;
    cfw_load_data("___301", file);
    EXPECT_TRUE(file.valid);
    EXPECT_EQ(file.version, 301);
    EXPECT_TRUE(file.parts.empty());
    // With no parts, any board lacks a part, which gives status 0.
    EXPECT_EQ(cfw_check_device_status(file, dock_with({{0x201, 100}})), 0);

    // "junk" and "___12x" are not taken as a version. The "___305" line inside a part is. Parts
    // with no records still exist and take their block size from the board type.
    cfw_load_data("junk\n___12x\n>>>0201\n___305\n!!!!!!!!\n>>>0101\n!!!!!!!!\n", file);
    EXPECT_EQ(file.version, 305);
    ASSERT_EQ(file.parts.size(), 2u);
    EXPECT_EQ(file.parts[0].block_size, 64);
    EXPECT_EQ(file.parts[1].block_size, 128);
    EXPECT_TRUE(file.parts[0].records.empty());

    // Loading into the same cfw_t resets it, so the earlier version 305 becomes 0.
    cfw_load_data("", file);
    EXPECT_TRUE(file.valid);
    EXPECT_EQ(file.version, 0);
}

TEST(FirmwareFile, ExtendedAddressMovesLaterRecords) {
    cfw_t file;
    // After the address line, the record at 0x4010 lands at 0x14010. The image is indexed from
    // 0x4000, and bytes left unset stay 0xFF.
    cfw_load_data("___1\n>>>0101\n:020000040001F9\n:0440100001020304A2\n!!!!!!!!\n", file);
    ASSERT_EQ(file.parts.size(), 1u);
    EXPECT_EQ(file.parts[0].image[0x14010 - 0x4000], 0x01);
    EXPECT_EQ(file.parts[0].image[0x4010 - 0x4000], 0xFF);
}

TEST(FirmwareFile, LoadFileReportsUnreadableFiles) {
    cfw_t file;
    EXPECT_FALSE(cfw_load_file("/nonexistent/plovet.fw", file));
    // A failed read also leaves the file marked invalid.
    EXPECT_FALSE(file.valid);
    tavtest::TempDir dir;
    tavtest::writeFile(dir / "a.fw", kTinyFile);
    EXPECT_TRUE(cfw_load_file((dir / "a.fw").string(), file));
    EXPECT_EQ(file.parts.size(), 2u);
}

TEST(FirmwareFile, DamagedRecordsMakeTheFileInvalid) {
    // One 16-byte record at 0x4000 for a 64-byte board; each case damages it once.
    const std::string good = ":10400000000102030405060708090A0B0C0D0E0F38";
    struct Case {
        const char* name;
        std::string record;
        bool valid;
    };
    const Case cases[] = {
        {"intact", good, true},
        {"intact, lower case", ":10400000000102030405060708090a0b0c0d0e0f38", true},
        {"data digit flipped", ":10400000000102030405060708090A0B0C0D0E1F38", false},
        {"checksum digit flipped", ":10400000000102030405060708090A0B0C0D0E0F39", false},
        {"address digit flipped", ":10400100000102030405060708090A0B0C0D0E0F38", false},
        {"count digit flipped down", ":0F400000000102030405060708090A0B0C0D0E0F38", false},
        {"not hexadecimal", ":10400000000102030405060708090A0B0C0D0E0G38", false},
    };
    for (const Case& c : cases) {
        cfw_t file;
        // CRLF line ends and a blank line before the closing line are accepted. One damaged record
        // makes the whole file invalid and drops every part.
        cfw_load_data("___100\r\n>>>0201\r\n" + c.record + "\r\n\r\n!!!!!!!!\r\n", file);
        EXPECT_EQ(file.valid, c.valid) << c.name;
        if (!c.valid) {
            EXPECT_TRUE(file.parts.empty()) << c.name;
        }
    }
}

TEST(FirmwareFile, TextIsCompleteWhenItsLastLineClosesAPart) {
    // A text is complete when its last non-empty line is the eight-character closing line.
    // Trailing CRLF and blank lines do not count, while "!!!!" is too short. An empty text is not
    // complete.
    const std::pair<std::string, bool> cases[] = {
        {kTinyFile, true},
        {"___1\r\n>>>0201\r\n!!!!!!!!", true},
        {"___1\n>>>0201\n!!!!!!!!\r\n\r\n", true},
        {"!!!!!!!!", true},
        {"___1\n>>>0201\n:0440100001020304A2\n", false},
        {"___1\n>>>0201\n!!!!", false},
        {"___1\n>>>0201\n!!!!!!!!\n>>>0101\n", false},
        {"", false},
    };
    for (const auto& [text, complete] : cases) EXPECT_EQ(cfw_text_complete(text), complete) << text;
}

TEST(FirmwareFile, OnlyBoundedRegularFilesAreRead) {
    tavtest::TempDir dir;
    const std::string fifo = (dir / "fifo.fw").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = (dir / "huge.fw").string();
    tavtest::writeFile(huge, kTinyFile);
    // truncate extends the file with zero bytes, to one byte past kMaxFirmwareFileSize.
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxFirmwareFileSize) + 1), 0);
    const std::string largest = (dir / "largest.fw").string();
    tavtest::writeFile(largest, kTinyFile);
    ASSERT_EQ(::truncate(largest.c_str(), static_cast<off_t>(kMaxFirmwareFileSize)), 0);
    struct Case {
        const char* name;
        std::string path;
        bool ok;
    };
    const Case cases[] = {
        {"a folder", dir.str(), false},
        {"a FIFO without a writer", fifo, false},
        {"a device that never ends", "/dev/zero", false},
        {"larger than the bound", huge, false},
        // The zero bytes after the text end its last line; nothing else follows.
        {"exactly the bound", largest, true},
    };
    for (const Case& c : cases) {
        cfw_t file;
        // Each case must agree in both the return value and file.valid, so a refused file never
        // stays marked valid.
        EXPECT_EQ(cfw_load_file(c.path, file), c.ok) << c.name;
        EXPECT_EQ(file.valid, c.ok) << c.name;
    }
}

TEST(DockCheck, ComparesTheFileWithEveryBoard) {
    cfw_t file;
    cfw_load_data(kTinyFile, file);  // version 301, parts 0x201 and 0x101
    struct Case {
        const char* name;
        device_t device;
        int expected;
    };
    Case cases[] = {
        {"no boards", device_t{}, 1},
        {"one board older", dock_with({{0x201, 301}, {0x101, 300}}), 2},
        {"all current", dock_with({{0x201, 301}, {0x101, 301}}), 1},
        {"all newer", dock_with({{0x201, 400}}), 1},
        {"board without a part", dock_with({{0x201, 100}, {0x202, 100}}), 0},
    };
    // 1 means no board is older than the file's 301: no boards, all current, or all newer. 2 means
    // at least one board is older, as 0x101 at 300 is. 0 means a board type has no part in the
    // file, as 0x202 has.
    for (Case& c : cases) EXPECT_EQ(cfw_check_device_status(file, c.device), c.expected) << c.name;
}
