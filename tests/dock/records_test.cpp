// Stream records into the dock state: board, port capabilities, port states,
// identity, refusals.
#include "records_harness_test.h"

#include "core/Log.h"
#include "dock/DockViews.h"
#include "dock/SerialLink.h"

#include <gtest/gtest.h>

namespace {

using recordtest::Records;
using recordtest::Streaming;
using tavrel::DockSession;

// Each P record replaces the port's whole state rather than merging into it. A field that the
// record omits, or that cannot be parsed, comes back empty or zero, as the later feeds for port 3
// show.
TEST(Records, PortStateIsRebuiltFromEachRecord) {
    Records s;
    s.feed("P 3 st=C ma=512 wh=1.25 tatt=600\r\n");
    // The reference is kept across the later feeds. The checks that follow therefore rely on port
    // 3's entry being rebuilt in place, never erased and re-inserted.
    const auto& p = s.state.portStates().at(3);
    EXPECT_EQ(p.state, 'C');
    // ma is read as milliamps, so 512 becomes 0.512 A.
    EXPECT_DOUBLE_EQ(p.currentA, 0.512);
    EXPECT_EQ(p.energyWh, 1.25);
    EXPECT_EQ(p.sessionSeconds, 600);
    EXPECT_FALSE(p.finishedSeconds);

    s.feed("P 3 st=F\r\n");
    EXPECT_EQ(p.state, 'F');
    // Current falls back to a plain zero, while energy and session time fall back to no value at
    // all.
    EXPECT_EQ(p.currentA, 0.0);
    EXPECT_FALSE(p.energyWh);
    EXPECT_FALSE(p.sessionSeconds);

    // Four ways a field can fail. ma=x is not a number, so current is 0. wh=nan is not finite, so
    // there is no energy. tatt=12.5 is not an integer, so there is no session time. tful=-4 is a
    // valid negative integer and is kept.
    s.feed("P 3 st=S ma=x wh=nan tatt=12.5 tful=-4\r\n");
    EXPECT_EQ(p.state, 'S');
    EXPECT_EQ(p.currentA, 0.0);
    EXPECT_FALSE(p.energyWh);  // not a finite number: no value
    EXPECT_FALSE(p.sessionSeconds);
    EXPECT_EQ(p.finishedSeconds, -4);

    // A record without st still rebuilds the port and leaves '.' as its state.
    s.feed("P 3\r\n");
    EXPECT_EQ(p.state, '.');
    // Only the first character of the st value is kept, so "Zebra" gives 'Z'.
    s.feed("P 5 st=Zebra\r\n");
    EXPECT_EQ(s.state.portStates().at(5).state, 'Z');

    // Not an integer subject: consumed, nothing changes.
    s.feed("P x st=C\r\nP 1.5 st=C\r\nP st=C\r\n");
    // Only ports 3 and 5 exist. The subjects "x", "1.5" and "st=C" (when no port number is given)
    // each create nothing.
    EXPECT_EQ(s.state.portStates().size(), 2u);
}

// A garbled or noisy record must not add a port to the dock for good: records for a
// port the board does not have are dropped (and said once, at DEBUG).
TEST(Records, RecordsForPortsTheBoardDoesNotHaveAreDropped) {
    // Verbose logging is on so the DEBUG message about dropped ports reaches the captured stderr.
    tavrel::log::setVerbose(true);
    testing::internal::CaptureStderr();
    Records s;
    // No board map yet: any port the cap allows.
    s.feed("P 255 st=C\r\nC 255 pd=1\r\nP 256 st=C\r\nC 256 pd=1\r\nP 0 st=C\r\nP -3 st=C\r\nC 0 pd=1\r\n");
    EXPECT_EQ(s.state.portStates().size(), 1u);
    EXPECT_EQ(s.state.portStates().count(255), 1u);
    EXPECT_EQ(s.state.portCaps().size(), 1u);

    // The map names four ports: what lay beyond them goes, and stays out.
    s.state.setBoard(tavrel::cli::parseBoard({"Ports: 4", "Hub 1 Port 1 Port 1"}));
    EXPECT_TRUE(s.state.portStates().empty());
    EXPECT_TRUE(s.state.portCaps().empty());
    // Twenty thousand ports, each with a P and a C record. Only ports 1 to 4 may be added, however
    // much noise arrives.
    std::string noise;
    for (int port = 1; port <= 20000; ++port)
        noise += "P " + std::to_string(port) + " st=C\r\nC " + std::to_string(port) + " pd=0\r\n";
    s.feed(noise);
    // Port 7 lies beyond the board and is dropped even though its record carries data.
    s.feed("P 7 st=S ma=80\r\n");
    const std::string log = testing::internal::GetCapturedStderr();
    tavrel::log::setVerbose(false);

    ASSERT_EQ(s.state.portStates().size(), 4u);
    // The highest key left is 4, so nothing past the board survived the noise.
    EXPECT_EQ(s.state.portStates().rbegin()->first, 4);
    EXPECT_EQ(s.state.portCaps().size(), 4u);
    EXPECT_EQ(tavrel::views::status(s.state)["ports"].size(), 4u);
    // The only message names port 256, the first port dropped, under the 255-port limit in force
    // before the board map came.
    const std::string said = "DEBUG Dock 4: ignoring records for port 256, which the board does not have (255 ports)\n";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    // Counts every "ignoring records" occurrence in the log. A total of one shows that none of the
    // many later drops logged again.
    size_t lines = 0;
    for (size_t at = log.find("ignoring records"); at != std::string::npos; at = log.find("ignoring records", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

// C records merge: only a field the record carries, with a usable value, changes the capability.
TEST(Records, CapabilitiesChangeOnlyWhatTheRecordCarries) {
    Records s;
    s.feed("C 2 pd=1 maxw=27 map=5\r\n");
    const auto& c = s.state.portCaps().at(2);
    EXPECT_EQ(c.powerDelivery, true);
    EXPECT_EQ(c.maxPowerW, 27.0);
    EXPECT_EQ(c.map, 5);
    // An unparseable maxw and an empty map leave the earlier values in place, unlike P records.
    s.feed("C 2 maxw=x map=\r\n");
    EXPECT_EQ(c.powerDelivery, true);
    EXPECT_EQ(c.maxPowerW, 27.0);
    EXPECT_EQ(c.map, 5);
    s.feed("C 2 pd=0\r\n");
    EXPECT_EQ(c.powerDelivery, false);
    // Any pd value other than exactly "0", including "x" and the empty value on the next feed,
    // counts as true.
    s.feed("C 2 pd=x\r\n");
    EXPECT_EQ(c.powerDelivery, true);
    s.feed("C 2 pd=0\r\nC 2 pd=\r\n");
    EXPECT_EQ(c.powerDelivery, true);
    // maxw=inf is not finite and is ignored, so 27 stays. map=4294967303 is 2^32 + 7, which keeps
    // its low 32 bits, giving 7.
    s.feed("C 2 maxw=inf map=4294967303\r\n");
    EXPECT_EQ(c.maxPowerW, 27.0);
    EXPECT_EQ(c.map, 7);  // low 32 bits

    // A C record with no fields still creates the port's capability entry, with every field empty.
    s.feed("C 9\r\n");
    const auto& bare = s.state.portCaps().at(9);
    EXPECT_FALSE(bare.powerDelivery);
    EXPECT_FALSE(bare.maxPowerW);
    EXPECT_FALSE(bare.map);
    // A non-integer subject creates nothing, leaving only ports 2 and 9.
    s.feed("C x pd=1\r\n");
    EXPECT_EQ(s.state.portCaps().size(), 2u);
}

TEST(Records, BoardRecordReplacesEveryReading) {
    Records s;
    // t=x cannot be parsed, so the temperature is empty while every other reading in the same
    // record is set.
    s.feed(
        "B uptime=5000 v5=5.08 v5min=4.9 v5max=5.2 v5flags=ok t=x tmin=20 tmax=41.5 "
        "tflags=hot host=1\r\n");
    const auto& d = s.state;
    EXPECT_EQ(d.uptimeSeconds(), 5000);
    EXPECT_EQ(d.busVoltageV(), 5.08);
    EXPECT_EQ(d.busVoltageMinV(), 4.9);
    EXPECT_EQ(d.busVoltageMaxV(), 5.2);
    EXPECT_EQ(d.busVoltageFlags(), "ok");
    EXPECT_FALSE(d.temperatureC());
    EXPECT_EQ(d.temperatureMinC(), 20.0);
    EXPECT_EQ(d.temperatureMaxC(), 41.5);
    EXPECT_EQ(d.temperatureFlags(), "hot");
    EXPECT_TRUE(d.hostAttached());

    // A record carrying only uptime clears every other reading. Flags become empty strings and
    // host becomes false.
    s.feed("B uptime=5002\r\n");
    EXPECT_EQ(d.uptimeSeconds(), 5002);
    EXPECT_FALSE(d.busVoltageV());
    EXPECT_FALSE(d.temperatureMaxC());
    EXPECT_EQ(d.busVoltageFlags(), "");
    EXPECT_FALSE(d.hostAttached());

    // Host counts as attached only for exactly "1". The values "11", "true", empty and "0" are all
    // false.
    for (const char* host : {"host=11", "host=true", "host=", "host=0"}) {
        s.feed(std::string("B ") + host + "\r\n");
        EXPECT_FALSE(d.hostAttached()) << host;
    }
    // uptime=x is not a number, v5=-inf is not finite, and 1e999 overflows to infinity, so all
    // three readings are empty.
    s.feed("B uptime=x v5=-inf t=1e999\r\n");
    EXPECT_FALSE(d.uptimeSeconds());
    EXPECT_FALSE(d.busVoltageV());
    EXPECT_FALSE(d.temperatureC());
}

TEST(Records, FirstIdentityNamesTheDockOnce) {
    Records s;
    testing::internal::CaptureStderr();
    // The second identity record drops fw and changes boot. It still names the same model, serial
    // and port count.
    s.feed("V model=A1 hwid=1020 sn=7 fw=2.4 boot=1.1 ports=10\r\n");
    s.feed("V model=A1 hwid=1020 sn=7 boot=1.2 ports=10\r\n");
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "INFO  Dock 4: A1 firmware 2.4 serial 7, 10 ports\n";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    // No INFO line follows the first one, so the second identity record is not announced.
    EXPECT_EQ(log.find("INFO", log.find(line) + 1), std::string::npos) << log;
    EXPECT_TRUE(s.state.named());
    EXPECT_EQ(s.state.model(), "A1");
    EXPECT_EQ(s.state.hardwareId(), "1020");
    EXPECT_EQ(s.state.serialNumber(), "7");
    // Stored identity fields follow the latest record as a whole. Firmware is missing from it, so
    // it is empty, even though the log line used 2.4.
    EXPECT_EQ(s.state.firmwareVersion(), "");
    EXPECT_EQ(s.state.bootloaderVersion(), "1.2");
}

TEST(Records, RecordsCountOnlyWhileStreamingAndNeverJoinAReply) {
    Streaming s;
    // While not streaming, record lines change no state, even with no command waiting.
    s.seam().markStreaming(false);
    s.feed("P 1 st=C\r\nV model=A1\r\n");
    EXPECT_TRUE(s.session.state().portStates().empty());
    EXPECT_FALSE(s.session.state().named());

    // With a command in flight and the stream on, records are taken, other lines
    // (and a refusal) are the reply; an E record is neither.
    // A link that was never opened takes the command and drops its bytes.
    s.seam().useLink(tavrel::SerialLink::create(s.io, "/nonexistent", nullptr, nullptr));
    s.seam().markStreaming(true);
    s.seam().enqueue("host", nullptr, 0);
    s.seam().pump();
    ASSERT_TRUE(s.session.commands().busy());
    testing::internal::CaptureStderr();
    // Four lines: a P record, an E record, an ordinary line and a refusal. Only the P record
    // reaches the state. Only "hello" and the refusal join the reply, and the refusal also stops
    // the stream.
    s.feed("P 1 st=C\r\nE 1 x=2\r\nhello\r\n*E 12\r\n");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.session.state().portStates().at(1).state, 'C');
    EXPECT_EQ(s.seam().framing().replyLines(), (std::vector<std::string>{"hello", "*E 12"}));
    EXPECT_NE(log.find("WARN  Dock 4: stream refused (*E 12)"), std::string::npos) << log;
    EXPECT_FALSE(s.seam().streaming());
    // Now not streaming: a record line is an ordinary reply line.
    s.feed("P 2 st=C\r\n");
    EXPECT_EQ(s.seam().framing().replyLines().back(), "P 2 st=C");
    EXPECT_FALSE(s.session.state().portStates().count(2));
}

// A line counts as a refusal if it begins with "*E" or contains "is not valid". The match is
// case-sensitive and position-sensitive, as the "error *E" and "is not Valid" cases show.
TEST(Records, RefusalsAndOtherLines) {
    struct Case {
        const char* line;
        bool refused;
    };
    const Case cases[] = {
        {"*E 12", true},
        {"*Error", true},
        {"'stream' is not valid", true},
        {"xx is not validated", true},
        {"E 12", false},  // a record
        {" *E", true},    // lines arrive trimmed
        {"error *E", false},
        {"is not Valid", false},
        {"ok", false},
    };
    for (const auto& c : cases) {
        // A fresh harness for each case, so a refusal in one case cannot leave streaming off for
        // the next. The harness begins with streaming on.
        Streaming s;
        testing::internal::CaptureStderr();
        s.feed(std::string(c.line) + "\r\n");
        const std::string log = testing::internal::GetCapturedStderr();
        // A refusal both turns streaming off and logs "stream refused". A line that is not a
        // refusal does neither.
        EXPECT_EQ(!s.seam().streaming(), c.refused) << c.line;
        EXPECT_EQ(log.find("stream refused") != std::string::npos, c.refused) << c.line << log;
    }
}

// Whatever a confused or hostile dock streams, the session stays sane: bounded
// lists and buffers, and the views still render.
TEST(Records, ArbitraryStreamKeepsTheSessionSane) {
    // The tokens cover record letters, field keys, unparseable and non-finite values, the 64-bit
    // integer extremes, 2^32 + 1, both line ends, prompts, a refusal and a non-UTF-8 byte. The
    // last literal stops at its embedded zero byte, so it appends only the 0xFF byte.
    const char* tokens[] = {"B ",
                            "C ",
                            "P ",
                            "T ",
                            "V ",
                            "E ",
                            "uptime=",
                            "tm=",
                            "type=a ",
                            "port=",
                            "st=",
                            "ma=",
                            "map=",
                            "maxw=",
                            "pd=",
                            "x ",
                            "nan ",
                            "inf ",
                            "9223372036854775807 ",
                            "-9223372036854775808 ",
                            "4294967297 ",
                            "7 ",
                            "\r\n",
                            "\n",
                            ">>",
                            ">> ",
                            "*E 1\r\n",
                            "\xff\x00"};
    // A fixed seed makes every run produce the same token sequence. The arithmetic wraps modulo
    // 2^32.
    uint32_t seed = 777;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    Streaming s;
    testing::internal::CaptureStderr();
    for (int chunk = 0; chunk < 3000; ++chunk) {
        std::string bytes;
        // Each chunk holds 0 to 11 tokens, so lines are often split across feeds.
        const int parts = static_cast<int>(next() % 12);
        for (int i = 0; i < parts; ++i) bytes += tokens[next() % (sizeof tokens / sizeof *tokens)];
        // Streaming is turned back on before each chunk, since every "*E 1" token turns it off.
        // Without this, records would be treated as reply lines from then on.
        s.seam().markStreaming(true);
        s.feed(bytes);
        // Every hundredth chunk renders each view and takes new events, checking they still build
        // from whatever state the noise left.
        if (chunk % 100 == 0) {
            // The API layer replaces bytes that are not UTF-8 when it serialises.
            const auto replace = nlohmann::json::error_handler_t::replace;
            (void)s.session.status().dump(-1, ' ', false, replace);
            (void)s.session.config("").dump(-1, ' ', false, replace);
            (void)s.session.firmware().dump(-1, ' ', false, replace);
            (void)s.session.takeNewEvents();
        }
    }
    // The captured log is only swallowed, keeping the noise out of the test output.
    testing::internal::GetCapturedStderr();
    // The event lists and the framing buffer must stay within their fixed limits after 3000 chunks
    // of noise.
    EXPECT_LE(s.seam().eventLog().recent().size(), tavrel::EventLog::kMaxEvents);
    EXPECT_LE(s.seam().eventLog().pending().size(), tavrel::EventLog::kMaxEvents);
    EXPECT_LE(s.seam().framing().buffered().size(), tavrel::CommandQueue::kMaxLineBytes);
    EXPECT_NO_THROW((void)s.session.events().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace
