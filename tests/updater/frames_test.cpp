/*
 * Checks the serial-frame helpers of Device.h: the one-byte checksum, the hex readers, how an
 * outgoing command line is built, how a received bootloader line is split into source, kind and
 * payload, and how identity replies and board announcements fill a device_t. Received lines are
 * built with the local framed helper, so their checksum is computed the same way the parser checks
 * it. Each test builds its own frames and devices, so no state is shared between tests.
 */
#include <gtest/gtest.h>

#include "Device.h"

using namespace plovet;

namespace {

// Appends '|' and the checksum as two upper-case hex digits; the checksum covers only the body
// before the bar, which is the form the received-frame cases below expect.
std::string framed(const std::string& body) {
    char sum[8];
    std::snprintf(sum, sizeof sum, "|%02X", crc2c(body));
    return body + sum;
}

}  // namespace

TEST(FrameChecksum, MakesTheByteSumZero) {
    // Adding every byte to the checksum wraps to zero mod 256, so crc2c is the two's complement of
    // the byte sum, and the empty string needs a checksum of 0; the 0x7f and 0xff bytes check that
    // high bytes count the same way as in this unsigned sum.
    for (std::string text : {"", "@0200!STOP_PING", "@0001+", "abc\x7f\xff"}) {
        uint8_t sum = crc2c(text);
        for (char c : text) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
        EXPECT_EQ(sum, 0) << text;
    }
    // crc2c_len sums only the first n bytes: here the 6 bytes of '@0001+', ignoring the trailing
    // 'xyz'.
    EXPECT_EQ(crc2c_len("@0001+xyz", 6), crc2c("@0001+"));
}

TEST(FrameChecksum, HexReadersStopAtNonDigits) {
    EXPECT_EQ(ascii_hex_to_uint8("fF"), 0xFF);
    // Parsing stops at the first character that is not a hex digit and keeps what was read, so
    // '1g' gives 1, '1030zz' gives 0x1030 and the empty string gives 0; upper- and lower-case
    // letters both count.
    EXPECT_EQ(ascii_hex_to_uint8("1g"), 0x1);
    EXPECT_EQ(ascii_hex_to_uint16("1030zz"), 0x1030);
    EXPECT_EQ(ascii_hex_to_uint16("aB"), 0xAB);
    EXPECT_EQ(ascii_hex_to_uint16(""), 0);
}

TEST(CommandLine, CarriesBoardChecksumAndAFreshTag) {
    std::string tag;
    // The line is '@', the board as two hex digits, '00', the command, '|', the lower-case
    // checksum of everything before the bar, then the tag and a line feed. The tag is '>', the
    // board's last hex digit and the counter as eight hex digits, and it is also handed back
    // through the last argument.
    const std::string line = device_build_command_line(2, "!STOP_PING", 5, &tag);
    char sum[4];
    std::snprintf(sum, sizeof sum, "%02x", crc2c("@0200!STOP_PING"));
    EXPECT_EQ(line, std::string("@0200!STOP_PING|") + sum + ">200000005\n");
    EXPECT_EQ(tag, ">200000005");
    // '@0200!STOP_PING|' plus two checksum digits is 18 characters, so substr(18) is the tag
    // alone: counter 6 gives '>200000006'. The tag pointer may be left out.
    EXPECT_EQ(device_build_command_line(2, "!STOP_PING", 6).substr(18), ">200000006\n");
    // Board 0x1a is written as '1a', and the 32-bit counter 0xdeadbeef fills all eight tag digits,
    // giving '>adeadbeef'.
    EXPECT_EQ(device_build_command_line(0x1a, ";10", 0xdeadbeef, &tag).substr(0, 5), "@1a00");
    EXPECT_EQ(tag, ">adeadbeef");
}

TEST(ReceivedFrame, AcceptsOnlyWholeFramesWithTheRightChecksum) {
    struct Case {
        std::string line;
        bool valid;
        int source;
        char kind;
        std::string payload;
    };
    const std::string ack = framed("@0002+>200000005");
    std::string wrong = ack;
    // Swapping the last checksum digit between '0' and '1' always changes it, so this frame
    // differs from the valid ack only in its checksum.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    // Accepted lines show that the source is the second pair of address digits and that the
    // payload may be empty. The rejected lines are: no '|checksum' tail, bodies too short to hold
    // address and kind, a checksum that is not two hex digits, a first byte other than '@', and
    // the empty line.
    const Case cases[] = {
        {ack, true, 2, '+', ">200000005"},
        {framed("@0001+"), true, 1, '+', ""},
        {framed("@0001-CRC=1A2b"), true, 1, '-', "CRC=1A2b"},
        {framed("@0003*0123103002010042"), true, 3, '*', "0123103002010042"},
        {framed("@0002?"), true, 2, '?', ""},
        {wrong, false, 0, 0, ""},
        {"@0102+", false, 0, 0, ""},
        {"@0|90", false, 0, 0, ""},
        {"@00|cc", false, 0, 0, ""},
        {"@0001+|zz", false, 0, 0, ""},
        {"@0001+|-1", false, 0, 0, ""},
        {"x" + framed("@0001+").substr(1), false, 0, 0, ""},
        {"", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        frame_t frame;
        ASSERT_EQ(device_is_bootloader_line(c.line, frame), c.valid) << c.line;
        if (!c.valid) continue;
        EXPECT_EQ(frame.source, c.source) << c.line;
        EXPECT_EQ(frame.kind, c.kind) << c.line;
        EXPECT_EQ(frame.payload, c.payload) << c.line;
    }
}

TEST(ReceivedFrame, LongPayloadIsCutTo256) {
    frame_t frame;
    // A 300-character payload is still accepted, but only its first 256 characters are kept.
    ASSERT_TRUE(device_is_bootloader_line(framed("@0001-" + std::string(300, 'a')), frame));
    EXPECT_EQ(frame.payload.size(), 256u);
}

TEST(ModelTable, KnowsEveryModel) {
    const struct {
        uint16_t id;
        const char* name;
        int boards;
    } rows[] = {{0x1010, "Casklet-A1", 2},      {0x1011, "Casklet-A1R", 2}, {0x1020, "Casklet-B2", 2},
                {0x1030, "Casklet-C3", 2},      {0x1050, "Casklet-E5", 3},  {0x1080, "Casklet-D4", 4},
                {0x1131, "Casklet Rack-C3R", 2}};
    for (const auto& row : rows) {
        auto model = device_get_system_from_code(row.id);
        ASSERT_TRUE(model) << row.id;
        EXPECT_EQ(model->name, row.name);
        EXPECT_EQ(model->boards, row.boards);
    }
    // Ids missing from the table, 0 among them, give an empty result rather than some default
    // model.
    EXPECT_FALSE(device_get_system_from_code(0x1040));
    EXPECT_FALSE(device_get_system_from_code(0));
}

TEST(Identity, ReadsTheConsoleReply) {
    device_t device;
    // hwid is read as hex, so 1030 becomes 0x1030, which the model table names Casklet-C3;
    // 'fw:1.07' becomes 107.
    device_parse_identity(device, "mfr:X,sn:1234,hwid:1030,fw:1.07");
    EXPECT_EQ(device.hardware_id, 0x1030);
    ASSERT_TRUE(device.model);
    EXPECT_EQ(device.model->name, "Casklet-C3");
    EXPECT_EQ(device.firmware_version, 107);
    EXPECT_EQ(device.serial, "1234");
}

TEST(Identity, OddTokensStayInsideTheirFields) {
    device_t device;
    device_parse_identity(device, "mfr:X,garbage,fw:300,sn:" + std::string(40, '9') + ",hwid:,:,");
    // A 40-digit serial is cut to 17 characters. The token without ':' and the empty 'hwid:' and
    // ':' tokens leave their fields at 0. 'fw:300' also yields 0, unlike the dotted '1.07' above.
    EXPECT_EQ(device.serial, std::string(17, '9'));
    EXPECT_EQ(device.firmware_version, 0);
    EXPECT_EQ(device.hardware_id, 0);
    EXPECT_FALSE(device.model);
}

TEST(Announcement, FirstOneOfEachBoardIsStored) {
    device_t device;
    frame_t frame{0, 1, '*', "0123103002010042"};
    // The 16-digit payload splits into four 4-digit fields: firmware 0x0123, hardware id 0x1030,
    // device type 0x0201, and '0042', which is read as serial 42. The second value of the frame,
    // 1, picks boards[1].
    ASSERT_TRUE(device_store_announcement(device, frame));
    EXPECT_TRUE(device.boards[1].seen);
    EXPECT_EQ(device.boards[1].firmware_version, 0x0123);
    EXPECT_EQ(device.boards[1].hardware_id, 0x1030);
    EXPECT_EQ(device.boards[1].device_type, 0x0201);
    EXPECT_EQ(device.boards[1].serial_number, 42);
    EXPECT_EQ(device.board_count, 1);

    frame.payload = "9999103002010077";
    // A second announcement from the same board is still accepted, but the first values stay and
    // board_count does not grow.
    EXPECT_TRUE(device_store_announcement(device, frame));
    EXPECT_EQ(device.boards[1].serial_number, 42);
    EXPECT_EQ(device.board_count, 1);

    // Short payloads and boards outside 1..7 are not stored.
    EXPECT_FALSE(device_store_announcement(device, frame_t{0, 2, '*', "01231030020"}));
    EXPECT_FALSE(device_store_announcement(device, frame_t{0, 8, '*', "0123103002010042"}));
    EXPECT_FALSE(device_store_announcement(device, frame_t{0, 0, '*', "0123103002010042"}));
    EXPECT_EQ(device.board_count, 1);
    // Twelve digits are enough: without the serial field the board is stored with serial 0, while
    // the eleven-digit payload above is refused.
    EXPECT_TRUE(device_store_announcement(device, frame_t{0, 2, '*', "012310300201"}));
    EXPECT_EQ(device.boards[2].serial_number, 0);
}
