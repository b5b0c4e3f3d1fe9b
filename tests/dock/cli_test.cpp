/*
 * Checks the dock console text readers in tavrel::cli: blank trimming and word splitting, strict
 * integer and lenient floating-point reading, stream record lines with typed field lookups, the
 * settings listing, and the board reply with its hub and port links. Most tests loop over a table
 * of literal inputs and expected results, and each failure message prints the input that broke.
 * The last test feeds every parser seeded pseudo-random lines built from chosen tokens and raw
 * bytes, and expects none of them to throw.
 */
#include "dock/Cli.h"

#include <clocale>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace tavrel::cli;

// Only space, tab, CR, LF, vertical tab and form feed count as blanks, so "\v" and "\f" are
// stripped as well.
TEST(CliWords, TrimAndSplitUseTheSixAsciiBlanksOnly) {
    EXPECT_EQ(trim(" \t\r\n\v\fab c\r\n"), "ab c");
    EXPECT_EQ(trim("   "), "");
    // A byte above 127 is text, not a blank.
    EXPECT_EQ(trim("\xa0x\xa0"), "\xa0x\xa0");
    // A run of mixed blanks acts as one separator, and leading or trailing blanks never yield an
    // empty word.
    EXPECT_EQ(splitWords("  a\tbb \r c  "), (std::vector<std::string>{"a", "bb", "c"}));
    EXPECT_TRUE(splitWords(" \t ").empty());
    EXPECT_TRUE(splitWords("").empty());
}

TEST(CliNumbers, ToLongTakesOnlyAWholeDecimalInteger) {
    struct Case {
        const char* text;
        std::optional<long> value;
    };
    const Case cases[] = {
        {" 42 ", 42},
        {"-7", -7},
        {"0", 0},
        {"9223372036854775807", 9223372036854775807L},
        {"-9223372036854775808", std::numeric_limits<long>::min()},
        {"9223372036854775808", std::nullopt},
        {"42a", std::nullopt},
        {"+4", std::nullopt},
        {"4 2", std::nullopt},
        {"--4", std::nullopt},
        {"-", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(toLong(c.text), c.value) << "'" << c.text << "'";
}

TEST(CliNumbers, ToDoubleTakesTheLeadingNumberAndRefusesNonFinite) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"3.3V", 3.3},
        {" 12.5 ", 12.5},
        {"+5", 5.0},
        {"-0.25", -0.25},
        {".5", 0.5},
        {"1e3", 1000.0},
        {"5.08,", 5.08},
        {"0x10", 16.0},
        {"0xg", 0.0},
        {"V3", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        // Not finite: no value, however the C library would read it.
        {"nan", std::nullopt},
        {"NaN", std::nullopt},
        {"inf", std::nullopt},
        {"-infinity", std::nullopt},
        {"1e999", std::nullopt},
        {"-1e999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(toDouble(c.text), c.value) << "'" << c.text << "'";
}

TEST(CliNumbers, ReadingIgnoresTheProcessLocale) {
    // A locale with a decimal comma must not change how the dock's text reads.
    const char* old = std::setlocale(LC_ALL, nullptr);
    // The name is copied because a later setlocale call may overwrite the string the first call
    // returned.
    const std::string saved = old ? old : "C";
    // If neither locale can be set, the failed calls leave the process locale unchanged, so
    // skipping needs no restore.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "fr_FR.UTF-8") == nullptr) {
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    EXPECT_EQ(toDouble("5.08"), 5.08);
    // Reading stops at the comma and gives 5.0, so the comma is never taken as the decimal point.
    EXPECT_EQ(toDouble("5,08"), 5.0);
    // EXPECT failures do not return early, so the saved locale is restored whatever the checks
    // found.
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(CliStream, RecordLines) {
    // The line holds a one-letter type, an optional bare subject and key=value fields.
    auto p = parseStreamLine("P 3 st=C ma=512 wh=x");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, 'P');
    EXPECT_EQ(p->subject, "3");
    EXPECT_EQ(p->fields.size(), 3u);
    EXPECT_EQ(p->text("st"), "C");
    EXPECT_EQ(p->number("ma"), 512.0);
    // The value "x" gives no number to either reader.
    EXPECT_FALSE(p->integer("wh"));
    EXPECT_FALSE(p->number("wh"));
    // A missing key reads as the empty string, so text() cannot tell an absent key from an empty
    // one; fields.count() can.
    EXPECT_EQ(p->text("absent"), "");
    EXPECT_FALSE(p->integer("absent"));

    // The first word after the type is already a field, so the subject stays empty, and the bare
    // "x" that follows a field is dropped, leaving 2 fields.
    auto v = parseStreamLine("V model=A1 x y=2");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->subject, "");
    EXPECT_EQ(v->fields.size(), 2u);
    EXPECT_EQ(v->text("model"), "A1");
    EXPECT_EQ(v->integer("y"), 2);

    // Values may be empty or hold further "="; a repeated key takes the later value;
    // only the first bare word before any field is the subject.
    auto t = parseStreamLine("T a b k= =v q=1=2 k=3");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->subject, "a");
    EXPECT_EQ(t->text("k"), "3");
    // "=v" splits at its first "=", which makes the empty string a key of its own.
    EXPECT_EQ(t->text(""), "v");
    EXPECT_EQ(t->text("q"), "1=2");
    auto empty = parseStreamLine("C 1 maxw=");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->fields.count("maxw"));
    EXPECT_FALSE(empty->number("maxw"));

    auto bare = parseStreamLine("B");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->type, 'B');
    EXPECT_TRUE(bare->subject.empty());
    EXPECT_TRUE(bare->fields.empty());

    for (const char* letter : {"C 1", "E", "T tm=1", "V"}) EXPECT_TRUE(parseStreamLine(letter)) << letter;
    // Refused: a lower-case letter, a two-letter type, an unknown letter, a prefix before the
    // letter, the prompt, a console echo, and empty or blank lines.
    for (const char* no : {"p 1 st=C", "BB 1", "", "   ", "X 1", "*E 12", ">>", "settings_set a b"}) {
        EXPECT_FALSE(parseStreamLine(no)) << "'" << no << "'";
    }
}

TEST(CliStream, NumberReadersTreatXAndEmptyAsNoValue) {
    auto r = parseStreamLine("B a=x b= c=7 d=-3 e=2.5 f=12abc g=nan");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->number("a"));
    EXPECT_FALSE(r->integer("a"));
    EXPECT_FALSE(r->number("b"));
    EXPECT_EQ(r->integer("c"), 7);
    EXPECT_EQ(r->integer("d"), -3);
    EXPECT_EQ(r->number("e"), 2.5);
    EXPECT_FALSE(r->integer("e"));
    EXPECT_EQ(r->number("f"), 12.0);
    EXPECT_FALSE(r->integer("f"));
    EXPECT_FALSE(r->number("g"));
}

TEST(CliSettings, ListingLines) {
    const std::vector<std::string> lines = {
        "settings_display",
        "settings_set local_name My Dock",
        "  settings_set sync_chrg   1 0 0  ",
        "settings_set  x 1",
        "settings_set flag",
        "settings_setnope 1",
        "settings_set local_name Bench",
        "Something: else",
    };
    // Only lines whose first word is exactly "settings_set" count. The text after a single space
    // is the key up to the next space, and the rest, trimmed, is the value. So a double space
    // gives the empty key "" with "x 1", and a later repeat of local_name replaces the earlier
    // one.
    const auto settings = parseSettings(lines);
    EXPECT_EQ(settings.size(), 4u);
    EXPECT_EQ(settings.at("local_name"), "Bench");
    EXPECT_EQ(settings.at("sync_chrg"), "1 0 0");
    EXPECT_EQ(settings.at(""), "x 1");
    EXPECT_EQ(settings.at("flag"), "");
    EXPECT_TRUE(parseSettings({}).empty());
}

TEST(CliBoard, HubPortLinesAndKeys) {
    struct Case {
        const char* line;
        bool isLink;
        tavrel::cli::BoardLink link;
    };
    // Each expected BoardLink is written positionally as hub, hubPort, dockPort, childHub,
    // control, expansion. A link needs readable hub and port numbers and some target word. An
    // unreadable target number still makes a link, with 0 in that field.
    const Case cases[] = {
        {"Hub 1 Port 4 Port 7", true, {1, 4, 7, 0, false, false}},
        {"Hub 1 Port : 2 Hub 3", true, {1, 2, 0, 3, false, false}},
        {"Hub 1 Port :5 Port 9", true, {1, 5, 9, 0, false, false}},
        {"Hub 2 Port 1 Control", true, {2, 1, 0, 0, true, false}},
        {"Hub 2 Port 2 Controller board", true, {2, 2, 0, 0, true, false}},
        {"Hub 2 Port 3 Expansion", true, {2, 3, 0, 0, false, true}},
        {"Hub 2 Port 4 Port x", true, {2, 4, 0, 0, false, false}},
        {"Hub 2 Port 5 Hub", true, {2, 5, 0, 0, false, false}},
        {"Hub 2 Port 6 Something else", true, {2, 6, 0, 0, false, false}},
        {"Hub 2 Port : 7 :", true, {2, 7, 0, 0, false, false}},
        {"Hub 1 Port 2", false, {}},
        {"Hub x Port 2 Port 7", false, {}},
        {"Hub 1 Port y Port 7", false, {}},
        {"hub 1 port 2 Port 7", false, {}},
    };
    for (const auto& c : cases) {
        const auto map = parseBoard({c.line});
        if (!c.isLink) {
            EXPECT_TRUE(map.links.empty()) << c.line;
            continue;
        }
        // ASSERT_EQ returns from the whole test, so a miscount stops the remaining cases too.
        ASSERT_EQ(map.links.size(), 1u) << c.line;
        const auto& l = map.links[0];
        EXPECT_EQ(l.hub, c.link.hub) << c.line;
        EXPECT_EQ(l.hubPort, c.link.hubPort) << c.line;
        EXPECT_EQ(l.dockPort, c.link.dockPort) << c.line;
        EXPECT_EQ(l.childHub, c.link.childHub) << c.line;
        EXPECT_EQ(l.control, c.link.control) << c.line;
        EXPECT_EQ(l.expansion, c.link.expansion) << c.line;
    }
}

TEST(CliBoard, WholeReply) {
    // Lines that match no known form, such as "bd" and "Firmware: 2.4", are skipped, and links
    // keep the order of the reply.
    const auto map = parseBoard({
        "bd",
        "Ports: 10",
        "Nodes: 3",
        "Sync: 1",
        "Temp: 1",
        "EXTPSU: 0",
        "Hub 1 Port 1 Port 1",
        "Hub 1 Port 2 Hub 2",
        "Hub 2 Port 1 Port 2",
        "Hub 2 Port 4 Control",
        "Firmware: 2.4",
    });
    EXPECT_EQ(map.ports, 10);
    EXPECT_EQ(map.nodes, 3);
    EXPECT_TRUE(map.sync);
    EXPECT_TRUE(map.temp);
    EXPECT_FALSE(map.extPsu);
    ASSERT_EQ(map.links.size(), 4u);
    EXPECT_EQ(map.links[1].childHub, 2);
    EXPECT_EQ(map.links[2].dockPort, 2);
    EXPECT_TRUE(map.links[3].control);

    // Flags are true only for exactly "1"; unreadable counts are 0; later lines win.
    const auto odd = parseBoard({"Sync: 1", "Sync: 01", "Temp: true", "EXTPSU:1", "Ports: twelve", "Nodes : 4"});
    EXPECT_FALSE(odd.sync);
    EXPECT_FALSE(odd.temp);
    EXPECT_TRUE(odd.extPsu);
    EXPECT_EQ(odd.ports, 0);
    EXPECT_EQ(odd.nodes, 4);

    // 32-bit fields keep the low 32 bits of a 64-bit number.
    const auto wide = parseBoard({"Ports: 4294967298", "Hub 4294967297 Port 2 Port -1"});
    EXPECT_EQ(wide.ports, 2);
    ASSERT_EQ(wide.links.size(), 1u);
    EXPECT_EQ(wide.links[0].hub, 1);
    EXPECT_EQ(wide.links[0].dockPort, -1);
}

}  // namespace

namespace {

// Arbitrary dock output never throws and never trips the sanitizers.
TEST(CliRobustness, ArbitraryBytesAndTokens) {
    // The tokens mix type letters, board and settings words, field shapes, and numbers at or past
    // the integer and floating-point limits, plus blanks and raw high bytes.
    const char* tokens[] = {"B",
                            "C",
                            "P",
                            "T",
                            "V",
                            "E",
                            "Hub",
                            "Port",
                            ":",
                            ":3",
                            "Ports:",
                            "Nodes:",
                            "settings_set",
                            "=",
                            "x",
                            "k=",
                            "=v",
                            "st=C",
                            "ma=1e999",
                            "nan",
                            "-inf",
                            "0x1p3",
                            "9223372036854775808",
                            "-9223372036854775809",
                            "4294967296",
                            "-1",
                            "\t",
                            "\xff",
                            ">>",
                            "\r"};
    uint32_t seed = 12345;
    // The unsigned arithmetic wraps with defined results, and the fixed seed makes every run build
    // the same 5000 lines, so a failure can be repeated.
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 5000; ++round) {
        std::string line;
        const int words = static_cast<int>(next() % 8);
        for (int w = 0; w < words; ++w) {
            // One word in four is 0 to 5 random bytes, which may include NUL, blanks or "=".
            if (next() % 4 == 0) {
                const int len = static_cast<int>(next() % 6);
                for (int i = 0; i < len; ++i) line += static_cast<char>(next() % 256);
            } else {
                line += tokens[next() % (sizeof tokens / sizeof *tokens)];
            }
            // Every word is followed by a space, so a non-empty line always ends with a blank.
            line += ' ';
        }
        EXPECT_NO_THROW({
            if (auto r = parseStreamLine(line)) {
                // Every key of a parsed record also goes through both number readers.
                for (const auto& [key, value] : r->fields) {
                    (void)r->number(key);
                    (void)r->integer(key);
                }
            }
            (void)parseBoard({line, line});
            (void)parseSettings({line});
            (void)toDouble(line);
            (void)toLong(line);
        }) << line;
    }
}

}  // namespace
