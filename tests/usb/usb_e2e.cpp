/*
 * Runs the service against a fixture USB tree and checks through its "docks.list" RPC that docks
 * appear and disappear as the tree changes. The tests poll until the expected id list shows up,
 * then compare a dock's JSON reduced to its USB fields with a full expected object. Timings
 * confirm that hotplug changes are only listed after a 300 ms quiet time. A second test points the
 * service at absent roots and expects an empty list, no errors and a warning that hotplug watching
 * is unavailable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/Tavrel.h"
#include "support/usb/UsbTree.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The USB part of a dock object, whatever else the service adds to it.
json usbPart(const json& dock) {
    // Only keys the dock actually has are copied, so a missing field stays missing and the
    // comparison fails rather than matching a null.
    json part = json::object();
    for (const char* key : {"id", "bootloader", "serialNumber", "manufacturer", "product", "usb", "hubs", "control"})
        if (dock.contains(key)) part[key] = dock[key];
    return part;
}

std::vector<std::string> ids(const json& result) {
    std::vector<std::string> out;
    for (const auto& dock : result.at("docks")) out.push_back(dock.at("id"));
    return out;
}

// Polls "docks.list" until the ids are as expected; returns the last result.
json waitForIds(tavtest::RpcClient& client, const std::vector<std::string>& expected,
                std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    json result;
    // A do-while queries at least once even when the deadline has already passed; polls are 50 ms
    // apart.
    do {
        result = client.result("docks.list");
        if (ids(result) == expected) return result;
        std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline);
    // The failure is recorded but the last result is still returned, so later checks run and
    // report their own mismatches.
    ADD_FAILURE() << "docks.list stayed " << result.dump();
    return result;
}

TEST(UsbDiscovery, DocksComeAndGoWithTheFixtureTree) {
    tavtest::TempDir dir("tvu");
    tavtest::UsbTree tree(dir.path());
    tree.addDock(1, "2", "FTNORMAL1", "ttyUSB0");
    tavtest::Tavrel::Options options;
    // The tree's environment points the service at the fixture roots instead of the real ones.
    options.env = tree.env();
    tavtest::Tavrel tavrel(options);
    auto client = tavrel.client();

    // Found by the start-up scan.
    waitForIds(*client, {"FTNORMAL1"});

    // Plugged in while running: listed once the tree has been quiet for 300 ms.
    const auto plugged = Clock::now();
    tree.addBootloaderDock(2, "3", "FTBOOT7", "ttyUSB7");
    tree.addDevice(2, "3.1.2", tavtest::UsbTree::iosPhone("00008101AB"));
    const json result = waitForIds(*client, {"FTBOOT7", "FTNORMAL1"});
    // Measured from before the plug-in, so an earlier listing would mean the quiet time was not
    // kept.
    EXPECT_GE(Clock::now() - plugged, 300ms);

    const std::string tty = (tree.devRoot() / "ttyUSB7").string();
    const json expected = json::parse(R"({
      "id": "FTBOOT7", "bootloader": true, "serialNumber": null, "manufacturer": "", "product": null,
      "usb": {"bus": 2, "path": "3"},
      "hubs": [
        {"index": 1, "path": "3", "vendorId": "0424", "productId": "2514", "ports": [
          {"port": 1, "role": "hub", "hub": 2},
          {"port": 2, "role": "hub", "hub": 3},
          {"port": 4, "role": "control"}]},
        {"index": 2, "path": "3.1", "vendorId": "0424", "productId": "2514", "ports": [
          {"port": 2, "role": "device", "device": {
            "bus": 2, "path": "3.1.2", "vendorId": "05ac", "productId": "12a8",
            "manufacturer": "Apple Inc.", "product": "iPhone", "serialNumber": "00008101AB",
            "class": "00", "speedMbps": 480.0, "interfaces": [
              {"name": "4.0", "class": "06", "driver": null},
              {"name": "4.1", "class": "ff", "driver": null},
              {"name": "4.2", "class": "ff", "driver": null}]}}]},
        {"index": 3, "path": "3.2", "vendorId": "0424", "productId": "2514", "ports": []}],
      "control": {"tty": null, "path": "3.4", "vendorId": "0403", "productId": "6001",
                  "serialNumber": "FTBOOT7"}})");
    json want = expected;
    // The tty depends on the temporary directory, so it is filled in after parsing instead of
    // being written into the literal.
    want["control"]["tty"] = tty;
    // Ids are sorted, so FTBOOT7 comes first.
    const json boot = usbPart(result["docks"][0]);
    EXPECT_EQ(boot, want) << boot.dump(2);
    // JSON equality treats 480 and 480.0 as equal, so the float type of speedMbps is checked on
    // its own.
    EXPECT_TRUE(boot["hubs"][1]["ports"][0]["device"]["speedMbps"].is_number_float());

    // Unplugged: gone again after the quiet time.
    const auto unplugged = Clock::now();
    // "1-2" is the normal dock added before start-up; only the bootloader dock should remain.
    tree.remove("1-2");
    waitForIds(*client, {"FTBOOT7"});
    EXPECT_GE(Clock::now() - unplugged, 300ms);

    tree.remove("2-3");
    waitForIds(*client, {});
    // A clean stop must exit with status 0.
    EXPECT_EQ(tavrel.stop(), 0);
}

TEST(UsbDiscovery, NoUsbTreeMeansNoDocks) {
    tavtest::TempDir dir("tvu");
    tavtest::Tavrel::Options options;
    // Both roots point at paths that do not exist, so neither the start-up scan nor the watchers
    // find anything.
    options.env = {{"TAVREL_SYSFS_ROOT", (dir.path() / "absent").string()},
                   {"TAVREL_DEV_ROOT", (dir.path() / "absent-dev").string()}};
    tavtest::Tavrel tavrel(options);
    auto client = tavrel.client();
    std::this_thread::sleep_for(500ms);  // past the start-up notices' rescan
    EXPECT_EQ(client->result("docks.list"), json::parse(R"({"docks": []})"));
    // Missing roots must not be reported as errors; stderr is printed on failure to show what was
    // logged.
    EXPECT_EQ(tavrel.process().countErr("ERROR"), 0) << tavrel.process().err();
    // Nothing there to watch either: the service says so rather than waiting in silence.
    EXPECT_TRUE(tavrel.process().waitForErr(
        "WARN  USB hotplug monitoring unavailable; docks are only detected at startup: cannot watch " +
        (dir.path() / "absent-dev").string() + ": No such file or directory; cannot watch " +
        (dir.path() / "absent/bus/usb/devices").string() + ": No such file or directory\n"))
        << tavrel.process().err();
    EXPECT_EQ(tavrel.stop(), 0);
}

}  // namespace
