// The real plovet's automatic action: docks found under PLOVET_SERIAL_DIR, firmware
// chosen by the stable list of a local firmware server, the "--prompt" dialogue, and
// downloads that go wrong. Tests named "Slow" keep the real timings.
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/bootsim/BootSim.h"
#include "support/bootsim/PlovetRun.h"
#include "support/fwserver/FirmwareServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using tavtest::BootSim;
using tavtest::FirmwareServer;

namespace {

// The search restarts one character after each match, so overlapping matches each count.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// A port on 127.0.0.1 where nobody listens.
uint16_t closedPort() {
    // Binding to port 0 makes the kernel pick the port, which getsockname reads back. The socket
    // is closed without ever listening, so the port refuses connections.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Each test gets a fresh temporary directory that holds both the firmware files and the simulated
// ports. It also gets a FirmwareServer that serves three firmware versions, a manifest and a
// stable list.
class PlovetAuto : public ::testing::Test {
protected:
    tavtest::TempDir dir{"pa"};
    FirmwareServer server;
    tavtest::FirmwareFixture newest, stable, old;

    void SetUp() override {
        // Versions 302, 301 and 300, each with parts for device types 0x0101 and 0x0201; the
        // manifest lists them newest first.
        newest = tavtest::makeFirmware(dir, "new.fw", 302, {0x0101, 0x0201}, 2, 1);
        stable = tavtest::makeFirmware(dir, "stable.fw", 301, {0x0101, 0x0201}, 2, 2);
        old = tavtest::makeFirmware(dir, "old.fw", 300, {0x0101, 0x0201}, 2, 3);
        for (const auto* fw : {&newest, &stable, &old}) server.put("/firmware/" + name(*fw), fw->text);
        server.put("/firmware/manifest", manifestLine(newest, "Newest") + manifestLine(stable, "Stable") +
                                             manifestLine(old, "Old, still fine"));
        // Hex hardware id 1080 maps to 302 and 1030 to 301, so a dock with id 1030 expects v3.01
        // unless a test replaces the list.
        server.put("/firmware/stable", "1080,302\n1030,301\n");
    }

    static std::string name(const tavtest::FirmwareFixture& fw) { return fw.path.substr(fw.path.rfind('/') + 1); }
    static std::string manifestLine(const tavtest::FirmwareFixture& fw, const std::string& text) {
        // Builds a manifest line in the 'version,name,size,text' form; the name is the file's base
        // name, which is also its path under /firmware/.
        return std::to_string(fw.version) + "," + name(fw) + "," + std::to_string(fw.text.size() + 16) + "," + text +
               "\n";
    }

    // Shortens the simulated dock's announce, switch and re-enumeration delays, so tests not named
    // Slow finish quickly.
    static BootSim::Config fastDock(BootSim::Config config) {
        config.announceInterval = 50ms;
        config.switchDelay = 50ms;
        config.reenumerateDelay = 300ms;
        return config;
    }

    std::string port(const std::string& name) const { return (dir / name).string(); }

    // The fast flag selects shortened program timings. dir becomes the place plovet searches for
    // ports, and serverAddress is where it downloads from.
    tavtest::RunResult run(std::vector<std::string> args, bool fast, const std::string& serverAddress,
                           std::chrono::milliseconds timeout = 120s) {
        return tavtest::runProgram(
            PLOVET_BINARY, {std::move(args), tavtest::plovetEnv(fast, dir.str(), serverAddress), false}, timeout);
    }
};

TEST_F(PlovetAuto, UpdatesEveryDockWithTheStableVersion) {
    // ttyUSB2 comes before ttyUSB10; the first sits in its console and is switched.
    auto consoleConfig = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    consoleConfig.mode = BootSim::Mode::Console;
    // This dock is left in its default mode, so only the first dock is switched, which
    // first.switches() == 1 checks below.
    auto bootConfig = fastDock(BootSim::dock(0x1080, 4, 0x0201, 300));
    BootSim second(port("ttyUSB10"), bootConfig);
    BootSim first(port("ttyUSB2"), consoleConfig);
    tavtest::writeFile(dir / "console", "not a port");  // not a candidate

    auto r = run({"--auto"}, true, server.hostPort());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("plovet v3.00\nSearching for attached hubs, please wait...\n", 0), 0u) << r.out;
    size_t a = r.out.find("\nUpdating device " + port("ttyUSB2") + " (1030) with v3.01\n");
    size_t b = r.out.find("\nUpdating device " + port("ttyUSB10") + " (1080) with v3.01\n");
    ASSERT_NE(a, std::string::npos) << r.out;
    // The first hub's id chose the firmware for all (the list has 3.02 for the second's).
    ASSERT_NE(b, std::string::npos) << r.out;
    // Docks are updated in the order found, ttyUSB2 before ttyUSB10; a plain string sort would put
    // them the other way round.
    EXPECT_LT(a, b);
    EXPECT_EQ(count(r.out, "Device updated successfully.\n"), 2u);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(tavtest::flashHoldsFirmware(first, consoleConfig, stable));
    EXPECT_TRUE(tavtest::flashHoldsFirmware(second, bootConfig, stable));
    EXPECT_EQ(first.switches(), 1u);

    // One manifest, one stable list and one firmware download serve both docks, so the same file
    // is never fetched twice.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/firmware/manifest");
    EXPECT_EQ(requests[1].path, "/firmware/stable");
    EXPECT_EQ(requests[2].path, "/firmware/stable.fw");
    EXPECT_EQ(requests[0].host, server.hostPort());
    EXPECT_NE(requests[0].raw.find("Connection: close"), std::string::npos);
}

TEST_F(PlovetAuto, StableListChoosesTheEntry) {
    struct Case {
        std::string stableList;
        int version;  // 0: no entry, the action fails
    };
    for (const Case& c :
         {Case{"1020,305\n", 302}, Case{"1030,0\n", 302}, Case{"x\n1030,300\n", 300}, Case{"1030,299\n", 0}}) {
        tavtest::TempDir d{"ps"};
        auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
        BootSim sim((d / "ttyUSB0").string(), config);
        server.put("/firmware/stable", c.stableList);
        auto r = tavtest::runProgram(PLOVET_BINARY,
                                     {{"--auto"}, tavtest::plovetEnv(true, d.str(), server.hostPort()), false}, 120s);
        if (c.version == 0) {
            EXPECT_EQ(r.status, 255) << c.stableList;
            EXPECT_EQ(r.err, "ERROR: Invalid firmware\n") << c.stableList;
            EXPECT_EQ(sim.countOf(1, ";"), 0u);
            continue;
        }
        EXPECT_EQ(r.status, 0) << c.stableList << r.out << r.err;
        char line[32];
        // Formats the version as major.minor; for example, 302 gives ' (1030) with v3.02'.
        std::snprintf(line, sizeof line, " (1030) with v%d.%02d\n", c.version / 100, c.version % 100);
        EXPECT_NE(r.out.find(line), std::string::npos) << c.stableList << r.out;
        // Only 302 and 300 reach this line, so old stands for 300.
        const auto& fw = c.version == 302 ? newest : old;
        EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, fw)) << c.stableList;
    }
}

TEST_F(PlovetAuto, UpdatesWithTheStableVersionSlow) {
    auto config = BootSim::dock(0x1030, 2, 0x0101, 300);
    BootSim sim(port("ttyUSB0"), config);
    // Real timings are used, so the run limit is raised to 180 seconds.
    auto r = run({"--auto"}, false, server.hostPort(), 180s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nUpdating device " + port("ttyUSB0") + " (1030) with v3.01\n"), std::string::npos);
    EXPECT_NE(r.out.find("Device updated successfully.\n"), std::string::npos);
    EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, stable));
}

TEST_F(PlovetAuto, PromptAsksForDockAndFirmware) {
    // Six entries: only the first five are offered.
    server.put("/firmware/manifest", manifestLine(newest, "Newest") + manifestLine(stable, "Stable") +
                                         manifestLine(old, "Old, still fine") + manifestLine(old, "Four") +
                                         manifestLine(old, "Five") + manifestLine(old, "Six"));
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    BootSim sim(port("ttyUSB0"), config);
    tavtest::Process plovet(PLOVET_BINARY,
                            {{"--auto", "--prompt"}, tavtest::plovetEnv(true, dir.str(), server.hostPort()), true});
    ASSERT_TRUE(plovet.waitForOut("Device: ", 30s)) << plovet.out();
    // 'x1' and '0' are refused and asked again, and '1' picks the only dock, which makes three
    // 'Device: ' prompts in all.
    plovet.writeStdin("x1\n");
    plovet.writeStdin("0\n");
    plovet.writeStdin("1\n");
    ASSERT_TRUE(plovet.waitForOut("Firmware: ", 30s)) << plovet.out();
    // '0' and '6' are refused because only five entries are offered, and '3' picks v3.00 'Old,
    // still fine'.
    plovet.writeStdin("0\n6\n3\n");
    auto status = plovet.wait(120s);
    plovet.drain();
    ASSERT_TRUE(status.has_value());
    std::string out = plovet.out();
    EXPECT_EQ(*status, 0) << out << plovet.err();
    EXPECT_NE(out.find("\nPlease choose which device to update\n  1)  (s/n 1030.0042) on port " + port("ttyUSB0") +
                       "\nDevice: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nPlease choose which firmware to use\n  1) v3.02 (Newest)\n  2) v3.01 (Stable)\n"
                       "  3) v3.00 (Old, still fine)\n  4) v3.00 (Four)\n  5) v3.00 (Five)\nFirmware: "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("  6) "), std::string::npos);
    EXPECT_EQ(count(out, "Device: "), 3u);
    EXPECT_EQ(count(out, "Firmware: "), 3u);
    EXPECT_NE(out.find(" (1030) with v3.00\n"), std::string::npos);
    EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, old));
}

TEST_F(PlovetAuto, PromptEndsWhenInputEnds) {
    // Input ends with no answer, then after a valid device but before any firmware choice, then
    // after only refused answers. Each time plovet must exit with 255 and send no ';' command.
    for (std::string answers : {"", "1\n", "x\n9\n"}) {
        tavtest::TempDir d{"pp"};
        BootSim sim((d / "ttyUSB0").string(), fastDock(BootSim::dock(0x1030, 2, 0x0101, 300)));
        tavtest::Process plovet(PLOVET_BINARY,
                                {{"--auto", "--prompt"}, tavtest::plovetEnv(true, d.str(), server.hostPort()), true});
        ASSERT_TRUE(plovet.waitForOut("Device: ", 30s)) << plovet.out();
        plovet.writeStdin(answers);
        plovet.closeStdin();
        auto status = plovet.wait(30s);
        ASSERT_TRUE(status.has_value()) << "still asking after the input ended: " << answers;
        EXPECT_EQ(*status, 255) << answers;
        EXPECT_EQ(sim.countOf(1, ";"), 0u);
    }
}

TEST_F(PlovetAuto, PromptEndsWhenInputEndsSlow) {
    BootSim sim(port("ttyUSB0"), BootSim::dock(0x1030, 2, 0x0101, 300));
    tavtest::Process plovet(PLOVET_BINARY,
                            {{"--auto", "--prompt"}, tavtest::plovetEnv(false, dir.str(), server.hostPort()), true});
    // The same end of input at the firmware prompt, this time with real timings.
    ASSERT_TRUE(plovet.waitForOut("Device: ", 60s)) << plovet.out();
    plovet.writeStdin("1\n");
    ASSERT_TRUE(plovet.waitForOut("Firmware: ", 30s)) << plovet.out();
    plovet.closeStdin();
    auto status = plovet.wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 255);
    EXPECT_EQ(sim.countOf(1, ";"), 0u);
}

TEST_F(PlovetAuto, DownloadThatNeverEndsIsAbandonedSlow) {
    // The firmware download never closes, so only the fetch deadline can end it; the run fails and
    // nothing is sent to board 1.
    server.setFault("/firmware/stable.fw", FirmwareServer::Fault::NeverClose);
    BootSim sim(port("ttyUSB0"), BootSim::dock(0x1030, 2, 0x0101, 300));
    auto r = run({"--auto"}, false, server.hostPort(), 120s);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_EQ(r.err, "ERROR: Invalid firmware\n");
    EXPECT_EQ(sim.countOf(1, ";"), 0u);
}

TEST_F(PlovetAuto, DockThatCannotBeSwitchedIsSkipped) {
    auto stuck = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    stuck.mode = BootSim::Mode::Console;
    auto ready = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    BootSim first(port("ttyUSB0"), stuck);
    BootSim second(port("ttyUSB1"), ready);
    // The first dock ignores switch requests. plovet tries 5 times, reports the port and goes on
    // to the next dock, but still exits with 255.
    first.refuseSwitch(true);
    auto r = run({"--auto"}, true, server.hostPort());
    // The other dock is updated, but one selected dock was not: the run failed.
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_NE(r.out.find("Unable to open hub in bootloader mode on port " + port("ttyUSB0") + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(first.switches(), 5u);
    EXPECT_EQ(first.countOf(1, ";"), 0u);
    EXPECT_TRUE(tavtest::flashHoldsFirmware(second, ready, stable));
}

TEST_F(PlovetAuto, DockGoneBeforeItsUpdateIsReported) {
    BootSim sim(port("ttyUSB0"), fastDock(BootSim::dock(0x1030, 2, 0x0101, 300)));
    tavtest::Process plovet(PLOVET_BINARY,
                            {{"--auto", "--prompt"}, tavtest::plovetEnv(true, dir.str(), server.hostPort()), true});
    ASSERT_TRUE(plovet.waitForOut("Device: ", 30s)) << plovet.out();
    // The dock is unplugged after the device list was shown, so the chosen dock is gone when its
    // update starts; the failure appears on both output streams.
    sim.unplug();
    plovet.writeStdin("1\n");
    ASSERT_TRUE(plovet.waitForOut("Firmware: ", 30s)) << plovet.out();
    plovet.writeStdin("1\n");
    auto status = plovet.wait(60s);
    plovet.drain();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 255) << plovet.out() << plovet.err();
    EXPECT_NE(plovet.out().find("Unable to open hub on port " + port("ttyUSB0") + "\n"), std::string::npos)
        << plovet.out();
    EXPECT_NE(plovet.err().find("ERROR: Unable to connect to device on serial port " + port("ttyUSB0") + "\n"),
              std::string::npos)
        << plovet.err();
}

TEST_F(PlovetAuto, UnsafeOrBrokenManifestLinesAreNeverFetched) {
    // Every line before the last one is bad: a path escape, a space, a query, a percent escape, a
    // control character, size 0, a size over the limit, or missing fields. plovet must fetch none
    // of them and use the Stable line.
    server.put("/firmware/manifest",
               "302,../../etc/passwd,1000,Climbs out\n"
               "302,a b.fw,1000,Blank\n"
               "302,q?x=1,1000,Query\n"
               "302,p%2e.fw,1000,Escape\n"
               "302,tab\t.fw,1000,Control\n"
               "302,zero.fw,0,Empty\n"
               "302,huge.fw,99999999,Too large\n"
               "302,short.fw\n"
               "30\n" +
                   manifestLine(stable, "Stable"));
    server.put("/firmware/stable", "1030,301\n");
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    BootSim sim(port("ttyUSB0"), config);
    auto r = run({"--auto"}, true, server.hostPort());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, stable));
    // Only the three good paths may appear, so any request for a refused name fails here.
    for (const auto& request : server.requests())
        EXPECT_TRUE(request.path == "/firmware/manifest" || request.path == "/firmware/stable" ||
                    request.path == "/firmware/stable.fw")
            << request.path;
}

TEST_F(PlovetAuto, NoDockFound) {
    auto r = run({"--auto"}, true, server.hostPort());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "plovet v3.00\nSearching for attached hubs, please wait...\n");
    EXPECT_EQ(r.err, "ERROR: Unable to find any Quorvex hubs.\n");
    // The hub search runs first, so with no dock the server is never contacted.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(PlovetAuto, DownloadFailures) {
    using Fault = FirmwareServer::Fault;
    struct Case {
        std::string name;
        std::string path;  // the resource that misbehaves ("" none)
        Fault fault;
        std::string serverAddress;  // "" the test server, "-" none configured
        std::string err;
        // Failing cases use the default 255; the stable-list cases set 0.
        int status = 255;
    };
    // A manifest failure ends the run without a stable-list message. A stable-list failure is not
    // fatal: plovet falls back to the first manifest entry, which is why those cases check that
    // the flash holds the newest file.
    const std::string both = "Unable to download firmware list\nUnable to download firmware stable list\n";
    const std::string noList = "Unable to download firmware list\nERROR: Invalid firmware\n";
    const std::string noStable = "Unable to download firmware stable list\n";
    const std::vector<Case> cases = {
        {"no server configured", "", Fault::None, "-", both + "ERROR: Invalid firmware\n"},
        {"server refuses", "", Fault::None, "127.0.0.1:" + std::to_string(closedPort()),
         both + "ERROR: Invalid firmware\n"},
        {"manifest is a 404 page", "/firmware/manifest", Fault::NotFound, "", noList},
        {"manifest too large", "/firmware/manifest", Fault::Oversize, "", noList},
        {"manifest never ends", "/firmware/manifest", Fault::NeverClose, "", noList},
        {"manifest cut short", "/firmware/manifest", Fault::ShortBody, "", noList},
        {"manifest trickles in", "/firmware/manifest", Fault::Slow, "", noList},
        {"manifest header never ends", "/firmware/manifest", Fault::EndlessHeader, "", noList},
        {"stable list reset: first entry", "/firmware/stable", Fault::ResetMidBody, "", noStable, 0},
        {"stable list is a 404 page: first entry", "/firmware/stable", Fault::NotFound, "", noStable, 0},
        {"stable list chunked, cut short: first entry", "/firmware/stable", Fault::ChunkedCut, "", noStable, 0},
        {"firmware reset mid-body", "/firmware/stable.fw", Fault::ResetMidBody, "", "ERROR: Invalid firmware\n"},
        {"firmware shorter than its length", "/firmware/stable.fw", Fault::ShortBody, "", "ERROR: Invalid firmware\n"},
        {"firmware larger than listed", "/firmware/stable.fw", Fault::Oversize, "", "ERROR: Invalid firmware\n"},
        {"firmware never ends", "/firmware/stable.fw", Fault::NeverClose, "", "ERROR: Invalid firmware\n"},
        {"firmware is a 404 page", "/firmware/stable.fw", Fault::NotFound, "", "ERROR: Invalid firmware\n"},
        {"firmware trickles in", "/firmware/stable.fw", Fault::Slow, "", "ERROR: Invalid firmware\n"},
        {"firmware header never ends", "/firmware/stable.fw", Fault::EndlessHeader, "", "ERROR: Invalid firmware\n"},
        {"firmware chunked, cut before its last chunk", "/firmware/stable.fw", Fault::ChunkedCut, "",
         "ERROR: Invalid firmware\n"},
        {"firmware without length, cut before its end", "/firmware/stable.fw", Fault::Unterminated, "",
         "ERROR: Invalid firmware\n"},
    };
    for (const auto& c : cases) {
        tavtest::TempDir d{"pd"};
        FirmwareServer s;
        s.put("/firmware/manifest", manifestLine(newest, "Newest") + manifestLine(stable, "Stable"));
        s.put("/firmware/stable", "1030,301\n");
        s.put("/firmware/new.fw", newest.text);
        s.put("/firmware/stable.fw", stable.text);
        if (!c.path.empty()) s.setFault(c.path, c.fault);
        auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
        BootSim sim((d / "ttyUSB0").string(), config);
        // An empty field selects this case's server, '-' passes an empty address, and anything
        // else is used as given.
        std::string address = c.serverAddress.empty() ? s.hostPort() : c.serverAddress == "-" ? "" : c.serverAddress;
        auto r =
            tavtest::runProgram(PLOVET_BINARY, {{"--auto"}, tavtest::plovetEnv(true, d.str(), address), false}, 60s);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, c.err) << c.name;
        if (c.status == 0) {
            EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, newest)) << c.name;
        } else {
            // A failed run must not send a ';' command to either board.
            EXPECT_EQ(sim.countOf(1, ";") + sim.countOf(2, ";"), 0u) << c.name;
        }
    }
}

TEST_F(PlovetAuto, ChunkedOrUnmeasuredRepliesAreReadWhole) {
    struct Case {
        std::string name;
        bool chunked;  // every resource chunked; else none with a Content-Length
    };
    // Every reply is either chunked or sent without Content-Length and ended by the close; both
    // forms must give the same update.
    for (const Case& c : {Case{"chunked", true}, Case{"until the close", false}}) {
        tavtest::TempDir d{"pc"};
        FirmwareServer s;
        s.put("/firmware/manifest", manifestLine(newest, "Newest") + manifestLine(stable, "Stable"));
        s.put("/firmware/stable", "1030,301\n");
        s.put("/firmware/stable.fw", stable.text);
        if (c.chunked) {
            for (const char* path : {"/firmware/manifest", "/firmware/stable", "/firmware/stable.fw"})
                s.setFault(path, FirmwareServer::Fault::Chunked);
        } else {
            s.setContentLength(false);
        }
        auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
        BootSim sim((d / "ttyUSB0").string(), config);
        auto r = tavtest::runProgram(PLOVET_BINARY,
                                     {{"--auto"}, tavtest::plovetEnv(true, d.str(), s.hostPort()), false}, 60s);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_NE(r.out.find(" (1030) with v3.01\n"), std::string::npos) << c.name << r.out;
        EXPECT_TRUE(tavtest::flashHoldsFirmware(sim, config, stable)) << c.name;
    }
}

TEST_F(PlovetAuto, FirmwareThatWritesNothingIsRefused) {
    // Parts for both kinds of board, all of their records below the flash.
    const std::string text = tavtest::firmwareText(
        303, {{0x0101, 0x3000, tavtest::patternBytes(0x400, 7)}, {0x0201, 0x3F00, tavtest::patternBytes(0x100, 8)}});
    server.put("/firmware/below.fw", text);
    server.put("/firmware/manifest", "303,below.fw," + std::to_string(text.size() + 16) + ",Below\n");
    server.put("/firmware/stable", "1030,303\n");
    auto config = fastDock(BootSim::dock(0x1030, 2, 0x0101, 300));
    BootSim sim(port("ttyUSB0"), config);
    auto r = run({"--auto"}, true, server.hostPort());
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_EQ(r.err, "ERROR: Invalid firmware\n");
    EXPECT_EQ(r.out.find("Device updated successfully"), std::string::npos) << r.out;
    for (int board : {1, 2}) {
        EXPECT_EQ(sim.countOf(board, ";"), 0u) << board;
        EXPECT_EQ(sim.countOf(board, "!FINISH"), 0u) << board;
    }
}

TEST_F(PlovetAuto, FirmwareWithoutAPartForABoardIsRefused) {
    // The stable file has only a 128-byte part, the dock's boards 3 and 4 need the 64-byte one.
    auto partial = tavtest::makeFirmware(dir, "partial.fw", 303, {0x0101}, 2, 9);
    server.put("/firmware/partial.fw", partial.text);
    server.put("/firmware/manifest", manifestLine(partial, "Partial"));
    server.put("/firmware/stable", "1080,303\n");
    // A dock plovet switched itself is sent back to its console; one found in its bootloader stays there.
    for (const auto mode : {BootSim::Mode::Bootloader, BootSim::Mode::Console}) {
        const bool console = mode == BootSim::Mode::Console;
        tavtest::TempDir d{"pp"};
        auto config = fastDock(BootSim::dock(0x1080, 4, 0x0101, 300));
        // config.boards is zero-based, so indexes 2 and 3 are boards 3 and 4. They get device type
        // 0x0201, for which the file has no part.
        config.boards[2].deviceType = config.boards[3].deviceType = 0x0201;
        config.mode = mode;
        BootSim sim((d / "ttyUSB0").string(), config);
        auto r = tavtest::runProgram(PLOVET_BINARY,
                                     {{"--auto"}, tavtest::plovetEnv(true, d.str(), server.hostPort()), false}, 120s);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_EQ(r.err, "ERROR: Invalid firmware\n");
        for (int board : {1, 2, 3, 4}) {
            EXPECT_EQ(sim.countOf(board, ";"), 0u) << board;
            // A dock that plovet switched itself gets 5 '!REBOOT_NORMAL' lines on each board; a
            // dock found in its bootloader gets none.
            EXPECT_EQ(sim.countOf(board, "!REBOOT_NORMAL"), console ? 5u : 0u) << console << " board " << board;
        }
    }
}

}  // namespace
