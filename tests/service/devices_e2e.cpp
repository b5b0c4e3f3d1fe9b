// Phones on a simulated dock's ports, watched through the real tavrel binary: the
// device appears on its dock port in "dock.status" with what the fake device
// libraries (found along LD_LIBRARY_PATH) answer, and goes when it is unplugged.
#include "support/Tavrel.h"
#include "support/docksim/DockSim.h"
#include "support/usb/UsbTree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <unistd.h>

using namespace tavtest;
using nlohmann::json;

namespace {

// The serial number of the phone the fake libimobiledevice answers for.
const char* const kIosSerial = "00008110000A1B2C3D4E5F60";

class DevicesE2E : public ::testing::Test {
protected:
    TempDir dir{"tve"};
    UsbTree usb{dir.path()};
    // Dock port 3: inner hub 2 (the top hub's port 1), its port 3.
    const std::string phonePath = "2.1.3";
    const int phonePort = 3;

    std::unique_ptr<DockSim> sim;
    std::unique_ptr<Tavrel> tavrel;
    std::unique_ptr<RpcClient> client;

    // Plugs the dock (phones go into the tree before) and starts tavrel with the fake
    // device libraries of these folders (below the build's fakes) on its library path.
    void start(bool deviceDetails, const std::vector<std::string>& fakeFolders, const std::string& program = "") {
        sim = std::make_unique<DockSim>((usb.devRoot() / "ttyUSB0").string(), 4);
        usb.addDock(1, "2", "FTA1", "ttyUSB0");
        Tavrel::Options options;
        options.env = usb.env();
        std::string path;
        for (const auto& folder : fakeFolders)
            path += (path.empty() ? "" : ":") + std::string(TAVREL_FAKE_DEVICE_LIBS) + "/" + folder;
        options.env["LD_LIBRARY_PATH"] = path;
        options.deviceDetails = deviceDetails;
        options.verbose = true;
        tavrel = program.empty() ? std::make_unique<Tavrel>(options) : std::make_unique<Tavrel>(options, program);
        client = tavrel->client();
    }

    static bool isDevice(const json& device) { return device.is_object(); }
    static bool hasDetails(const json& device) {
        return device.is_object() && device.value("details", json()).is_object();
    }
    static bool isNone(const json& device) { return device.is_null(); }
    // A device whose details are in that state.
    static std::function<bool(const json&)> inState(const std::string& state) {
        return [state](const json& device) { return hasDetails(device) && device["details"]["state"] == state; };
    }

    // Waits for a "dock.status" whose device on the dock port satisfies done;
    // returns that device (or nullopt when the time ran out).
    static std::optional<json> waitDevice(RpcClient& client, int dockPort, const std::function<bool(const json&)>& done,
                                          std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto status = client.waitNotification("dock.status", 2s);
            if (!status) continue;
            for (const auto& port : (*status)["params"]["status"]["ports"])
                if (port["port"] == dockPort && done(port["device"])) return port["device"];
        }
        return std::nullopt;
    }
};

}  // namespace

TEST_F(DevicesE2E, IosPhoneDetailsOnItsDockPortUntilUnplugged) {
    usb.addDevice(1, phonePath, UsbTree::iosPhone(kIosSerial));
    // The fake libmtp too, so that no library of the host is ever loaded.
    start(true, {"ios", "mtp"});

    // Asked 2 s after the scan that saw it, then shown at the next status.
    auto device = waitDevice(*client, phonePort, hasDetails, 15s);
    ASSERT_TRUE(device) << tavrel->process().err();
    EXPECT_EQ((*device)["name"], "iPhone");
    EXPECT_EQ((*device)["serialNumber"], kIosSerial);
    const json& details = (*device)["details"];
    EXPECT_EQ(details["platform"], "ios");
    EXPECT_EQ(details["state"], "ok");
    EXPECT_EQ(details["name"], "Anna's iPhone");
    EXPECT_EQ(details["model"], "iPhone14,5");
    EXPECT_EQ(details["osVersion"], "17.4.1");
    // What the history keeps of a port: the device's name and its battery level.
    EXPECT_EQ(details["battery"]["percent"], 80);
    EXPECT_TRUE(tavrel->process().waitForErr("INFO  iOS device details available through "));
    EXPECT_TRUE(tavrel->process().waitForErr("DEBUG Probed 1-2.1.3: ok (kept)\n"));

    // Unplugged: the port shows no device at the next statuses.
    usb.remove("1-" + phonePath);
    EXPECT_TRUE(waitDevice(*client, phonePort, isNone, 5s)) << tavrel->process().err();
    auto list = client->result("docks.list");
    ASSERT_EQ(list["docks"].size(), 1u);
    for (const auto& port : list["docks"][0]["status"]["ports"]) EXPECT_EQ(port["device"], nullptr);
    EXPECT_EQ(tavrel->stop(), 0) << tavrel->process().err();
}

TEST_F(DevicesE2E, WithoutDeviceDetailsThePhoneShowsWithNullDetails) {
    usb.addDevice(1, phonePath, UsbTree::iosPhone(kIosSerial));
    start(false, {"ios"});

    auto device = waitDevice(*client, phonePort, isDevice, 10s);
    ASSERT_TRUE(device) << tavrel->process().err();
    EXPECT_EQ(*device, json::parse(R"({"details":null,"name":"iPhone","serialNumber":"00008110000A1B2C3D4E5F60"})"));
    // Longer than the first ask would take: still nothing, and no probe was ever made.
    client->pump(3500ms);
    auto later = waitDevice(*client, phonePort, isDevice, 3s);
    ASSERT_TRUE(later);
    EXPECT_EQ((*later)["details"], nullptr);
    EXPECT_EQ(tavrel->process().countErr("device details"), 0);
    EXPECT_EQ(tavrel->process().countErr("Probing"), 0);
}

TEST_F(DevicesE2E, AndroidPhonesAskedThroughTheSweepChild) {
    // The fake libmtp plays an answering phone on bus 1. A second phone's MTP
    // interface is held by another program, so nobody opens it.
    usb.addDevice(1, phonePath, UsbTree::androidPhone("R58M0001"));
    usb.addDevice(1, "2.1.4", UsbTree::androidPhone("R58M0002", true));
    start(true, {"ios", "mtp"});

    auto device = waitDevice(*client, phonePort, hasDetails, 15s);
    ASSERT_TRUE(device) << tavrel->process().err();
    EXPECT_EQ((*device)["name"], "Pixel 7");
    EXPECT_EQ((*device)["serialNumber"], "R58M0001");
    const json& details = (*device)["details"];
    EXPECT_EQ(details["platform"], "android");
    EXPECT_EQ(details["state"], "ok");
    EXPECT_EQ(details["name"], "Ana's Pixel");
    EXPECT_EQ(details["battery"]["percent"], 25);
    EXPECT_TRUE(tavrel->process().waitForErr("INFO  Android device details available through "));
    EXPECT_TRUE(tavrel->process().waitForErr("INFO  iOS device details available through "));

    auto held = waitDevice(*client, 4, hasDetails, 5s);
    ASSERT_TRUE(held) << tavrel->process().err();
    EXPECT_EQ((*held)["details"]["platform"], "android");
    EXPECT_EQ((*held)["details"]["state"], "busy");
    EXPECT_EQ((*held)["details"]["detail"], "another program holds the device's MTP interface");
    EXPECT_EQ(tavrel->stop(), 0) << tavrel->process().err();
}

// A library that crashes while connecting to one iPhone costs that phone's
// details, not the service: the phone shows as unavailable, the one beside it is
// asked as usual, and the service runs on.
TEST_F(DevicesE2E, IosLibraryThatCrashesCostsOnlyThatPhonesDetails) {
    usb.addDevice(1, phonePath, UsbTree::iosPhone("CRASHES"));
    usb.addDevice(1, "2.1.4", UsbTree::iosPhone(kIosSerial));
    start(true, {"ios", "mtp"});

    auto crashed = waitDevice(*client, phonePort, inState("unavailable"), 15s);
    ASSERT_TRUE(crashed) << tavrel->process().err();
    EXPECT_EQ((*crashed)["details"]["platform"], "ios");
    EXPECT_EQ((*crashed)["details"]["detail"], "asking the device failed");
    auto answered = waitDevice(*client, 4, inState("ok"), 5s);
    ASSERT_TRUE(answered) << tavrel->process().err();
    EXPECT_EQ((*answered)["details"]["name"], "Anna's iPhone");

    EXPECT_TRUE(tavrel->process().running());
    EXPECT_EQ(client->result("docks.list")["docks"].size(), 1u);
    EXPECT_EQ(tavrel->process().countErr("WARN  iOS probe of 1-2.1.3 failed ("), 1) << tavrel->process().err();
    EXPECT_EQ(tavrel->stop(), 0) << tavrel->process().err();
}

// A call that never returns is ended with its child at the time limit; phones
// plugged in meanwhile get their details right after.
TEST_F(DevicesE2E, IosCallThatNeverReturnsDoesNotHoldUpLaterPhones) {
    usb.addDevice(1, phonePath, UsbTree::iosPhone("HANGS"));
    start(true, {"ios", "mtp"});
    ASSERT_TRUE(tavrel->process().waitForErr("DEBUG Probing 1 device(s)\n")) << tavrel->process().err();
    usb.addDevice(1, "2.1.4", UsbTree::iosPhone(kIosSerial));

    // The 10 s limit, then the next pass.
    auto answered = waitDevice(*client, 4, inState("ok"), 25s);
    ASSERT_TRUE(answered) << tavrel->process().err();
    EXPECT_EQ((*answered)["details"]["name"], "Anna's iPhone");
    auto hung = waitDevice(*client, phonePort, inState("unavailable"), 5s);
    ASSERT_TRUE(hung) << tavrel->process().err();
    EXPECT_EQ((*hung)["details"]["detail"], "the device did not answer in time");
    EXPECT_EQ(tavrel->process().countErr("WARN  iOS probe of 1-2.1.3 took too long; stopping it\n"), 1)
        << tavrel->process().err();
    EXPECT_EQ(tavrel->stop(), 0) << tavrel->process().err();
}

// An upgrade replaces the program file while the service runs: the probes' children
// are still started, and are the version that runs.
TEST_F(DevicesE2E, ReplacedProgramFileKeepsDeviceDetails) {
    namespace fs = std::filesystem;
    const fs::path program = dir / "bin" / "tavrel";
    fs::create_directories(program.parent_path());
    fs::copy_file(TAVREL_BINARY, program);
    start(true, {"ios", "mtp"}, program.string());

    // The package manager writes the new file beside the old one and renames it over.
    fs::copy_file(TAVREL_BINARY, program.string() + ".new");
    fs::rename(program.string() + ".new", program);
    const std::string exe = fs::read_symlink("/proc/" + std::to_string(tavrel->process().pid()) + "/exe").string();
    ASSERT_NE(exe.find("(deleted)"), std::string::npos) << exe;

    usb.addDevice(1, phonePath, UsbTree::androidPhone("R58M0001"));
    usb.addDevice(1, "2.1.4", UsbTree::iosPhone(kIosSerial));
    auto android = waitDevice(*client, phonePort, inState("ok"), 15s);
    ASSERT_TRUE(android) << tavrel->process().err();
    EXPECT_EQ((*android)["details"]["platform"], "android");
    auto ios = waitDevice(*client, 4, inState("ok"), 5s);
    ASSERT_TRUE(ios) << tavrel->process().err();
    EXPECT_EQ((*ios)["details"]["platform"], "ios");
    EXPECT_EQ(tavrel->process().countErr("couldn't be run"), 0) << tavrel->process().err();
    EXPECT_EQ(tavrel->stop(), 0) << tavrel->process().err();
}
