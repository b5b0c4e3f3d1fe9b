// A dock's control port belongs to one program at a time: a second tavrel, or a plovet
// started by hand, finds it in use instead of taking the dock's bytes.
#include "support/Process.h"
#include "support/Tavrel.h"
#include "support/docksim/DockSim.h"
#include "support/usb/UsbTree.h"

#include <gtest/gtest.h>

using namespace tavtest;
using nlohmann::json;

namespace {

class PortLockE2E : public ::testing::Test {
protected:
    TempDir dir{"tvl"};
    UsbTree usb{dir.path()};

    std::unique_ptr<Tavrel> startTavrel() {
        Tavrel::Options options;
        options.env = usb.env();
        return std::make_unique<Tavrel>(options);
    }

    std::string tty(const std::string& name) const { return (usb.devRoot() / name).string(); }

    // The dock's "serial" object once it has the given state, or null.
    static json waitSerial(RpcClient& client, const std::string& id, const std::string& state,
                           std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const json list = client.result("docks.list");
            for (const auto& dock : list["docks"])
                if (dock["id"] == id && dock["serial"]["state"] == state) return dock["serial"];
            client.pump(200ms);
        }
        return nullptr;
    }
};

}  // namespace

TEST_F(PortLockE2E, ASecondServiceFindsThePortInUseUntilTheFirstLetsGo) {
    DockSim sim(tty("ttyUSB0"), 4);
    usb.addDock(1, "2", "FTA1", "ttyUSB0");
    auto first = startTavrel();
    auto firstClient = first->client();
    ASSERT_FALSE(waitSerial(*firstClient, "FTA1", "open").is_null()) << first->process().err();
    ASSERT_TRUE(sim.waitForCommand("bd", 5s));

    auto second = startTavrel();
    auto secondClient = second->client();
    const json held = waitSerial(*secondClient, "FTA1", "error");
    EXPECT_EQ(held, json::parse(R"({"error":"in use by another program","state":"error"})"));
    // Retried every 3 s without a warning each time; the first service's dock goes on answering.
    secondClient->pump(3500ms);
    EXPECT_EQ(
        second->process().countErr("WARN  Dock FTA1: cannot open " + tty("ttyUSB0") + ": in use by another program\n"),
        1)
        << second->process().err();
    EXPECT_EQ(sim.countOf("bd"), 1u);
    EXPECT_EQ(first->process().countErr("no reply"), 0) << first->process().err();
    EXPECT_EQ(waitSerial(*firstClient, "FTA1", "open", 1s), json::parse(R"({"error":null,"state":"open"})"));

    // The first one stops; the second opens the port at its next retry.
    EXPECT_EQ(first->stop(), 0);
    EXPECT_FALSE(waitSerial(*secondClient, "FTA1", "open", 5s).is_null()) << second->process().err();
    EXPECT_TRUE(sim.waitForCommand("bd", 5s, 1));
}

TEST_F(PortLockE2E, PlovetBesideTheServiceFindsThePortInUse) {
    DockSim sim(tty("ttyUSB0"), 4);
    usb.addDock(1, "2", "FTA1", "ttyUSB0");
    auto tavrel = startTavrel();
    auto client = tavrel->client();
    ASSERT_FALSE(waitSerial(*client, "FTA1", "open").is_null()) << tavrel->process().err();
    const size_t before = sim.commands().size();

    auto r = runProgram(PLOVET_BINARY, {{"--port", tty("ttyUSB0"), "--exit-bootloader"}, {}, false}, 30s);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: " + tty("ttyUSB0") +
                         " is in use by another program\nERROR: Unable to connect to device on serial port " +
                         tty("ttyUSB0") + "\n");
    // Nothing of plovet's reached the dock's console.
    EXPECT_EQ(sim.received().find("Dverify"), std::string::npos);
    for (size_t i = before; i < sim.commands().size(); ++i) EXPECT_NE(sim.commands()[i], "id") << i;
    EXPECT_EQ(waitSerial(*client, "FTA1", "open", 1s), json::parse(R"({"error":null,"state":"open"})"));
}
