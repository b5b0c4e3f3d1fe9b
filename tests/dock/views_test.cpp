// The dock status, config and firmware views, compared as exact JSON text so
// that integers and floats are told apart.
#include "records_harness_test.h"

#include "dock/DockViews.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using recordtest::Records;
using recordtest::shown;
namespace views = tavrel::views;

// The expected JSON written by hand, as text: 1.0 stays a float, 1 an integer.
std::string exact(const char* text) { return json::parse(text).dump(); }

// An untouched Records already reports a USB link that is online. Every reading without a source
// line is null, the port list is empty and the firmware view is null.
TEST(Views, ASessionWithNothingYet) {
    Records s;
    EXPECT_EQ(views::status(s.state).dump(), exact(R"({
        "uptimeSeconds": null,
        "link": {"online": true, "transport": "usb", "detail": "USB serial"},
        "syncingPorts": 0,
        "hostAttached": false,
        "environment": {"temperatureC": null, "temperatureMinC": null, "temperatureMaxC": null,
                        "temperatureFlags": null, "busVoltageV": null, "busVoltageMinV": null,
                        "busVoltageMaxV": null, "busVoltageFlags": null},
        "ports": []})"));
    EXPECT_TRUE(views::firmware(s.state).is_null());
    // With no settings and no ports known, portModes and portMap are empty, portMode is charge and
    // the address is whatever the caller passes.
    EXPECT_EQ(views::config(s.state, "/dev/ttyUSB0").dump(), exact(R"({
        "name": "", "transport": "usb", "address": "/dev/ttyUSB0", "updateIntervalSeconds": 1,
        "portMode": "charge", "portModes": [], "portMap": []})"));
    // With only a board map, the map counts its ports.
    s.state.setBoard(tavrel::cli::parseBoard({"Ports: 3", "Hub 1 Port 1 Port 1"}));
    // A board listing with "Ports: 3" and a single Hub line still yields three entries, each port
    // mapped to its own number.
    EXPECT_EQ(views::config(s.state, "")["portMap"].dump(), "[1,2,3]");
}

// Builds a full state from a board map, settings and one burst of streamed lines, then checks all
// three views and the hub-to-port lookup.
TEST(Views, AStreamingDock) {
    Records s;
    // Each Hub line pairs a hub and hub port with a physical port; hub 2 port 1 is paired with 0,
    // which physicalPortFor later returns.
    s.state.setBoard(tavrel::cli::parseBoard(
        {"Ports: 9", "Hub 1 Port 1 Port 1", "Hub 1 Port 4 Port 7", "Hub 2 Port 1 Port 0", "Hub 2 Port 2 Port 2"}));
    // sync_chrg gives one mode per port in order: "1 0 0" becomes charge_sync, charge, charge,
    // with an overall portMode of charge_sync and syncingPorts 1.
    s.state.setSettings({{"local_name", "Bench"}, {"sync_chrg", "1 0 0"}});
    s.state.setDisplayName("Bench");
    // 5000 ms shows in the config as updateIntervalSeconds 5.
    s.state.setStreamIntervalMs(5000);
    // B carries the environment and host flag, V the versions, C per-port capabilities and P
    // per-port state. Traced: tmin=20 becomes 20.0, an empty tflags becomes null and maxw=x leaves
    // maxPowerW null. ma=512 becomes currentA 0.512, tatt=600 gives sessionSeconds 600 and tful=30
    // gives finishedSeconds 30.
    s.feed(
        "B uptime=5000 v5=5.08 v5min=4.9 v5max=5.2 v5flags=ok t=31.5 tmin=20 tmax=41 "
        "tflags= host=1\r\n"
        "V model=A1 hwid=1020 sn=7 fw=2.4 boot=1.1 ports=4\r\n"
        "C 1 pd=1 maxw=27\r\nC 2 pd=0 maxw=x map=5\r\nC 3\r\n"
        "P 1 st=B\r\nP 2 st=C ma=512 wh=1.25 tatt=600\r\nP 7 st=S ma=1000 tful=30\r\n"
        "P 8 st=F\r\nP 9 st=X\r\n");
    // Devices are keyed by hub and hub port: (1,4) lands on port 7 and (1,1) on port 1. (2,1),
    // mapped to 0, and (9,9), absent from the board, appear on no port.
    s.state.setUsbDevices({{{1, 4}, shown(json{{"kind", "phone"}})},
                           {{2, 1}, shown(json{{"kind", "nowhere"}})},
                           {{1, 1}, shown(json{{"kind", "tablet"}})},
                           {{9, 9}, shown(json{{"kind", "unknown"}})}});

    // Ports appear in P-line order. A port without a C line has null powerDelivery and maxPowerW,
    // and a missing ma reads as 0.0 amps. st=B shows as standby, C and S as charging, F as charged
    // and X as empty.
    EXPECT_EQ(views::status(s.state).dump(), exact(R"({
        "uptimeSeconds": 5000,
        "link": {"online": true, "transport": "usb", "detail": "USB serial"},
        "syncingPorts": 1,
        "hostAttached": true,
        "environment": {"temperatureC": 31.5, "temperatureMinC": 20.0, "temperatureMaxC": 41.0,
                        "temperatureFlags": null, "busVoltageV": 5.08, "busVoltageMinV": 4.9,
                        "busVoltageMaxV": 5.2, "busVoltageFlags": "ok"},
        "ports": [
          {"port": 1, "connector": null, "powerDelivery": true, "maxPowerW": 27.0,
           "state": "standby", "currentA": 0.0, "energyWh": null, "sessionSeconds": null,
           "finishedSeconds": null, "device": {"kind": "tablet"}, "fault": null},
          {"port": 2, "connector": null, "powerDelivery": false, "maxPowerW": null,
           "state": "charging", "currentA": 0.512, "energyWh": 1.25, "sessionSeconds": 600,
           "finishedSeconds": null, "device": null, "fault": null},
          {"port": 7, "connector": null, "powerDelivery": null, "maxPowerW": null,
           "state": "charging", "currentA": 1.0, "energyWh": null, "sessionSeconds": null,
           "finishedSeconds": 30, "device": {"kind": "phone"}, "fault": null},
          {"port": 8, "connector": null, "powerDelivery": null, "maxPowerW": null,
           "state": "charged", "currentA": 0.0, "energyWh": null, "sessionSeconds": null,
           "finishedSeconds": null, "device": null, "fault": null},
          {"port": 9, "connector": null, "powerDelivery": null, "maxPowerW": null,
           "state": "empty", "currentA": 0.0, "energyWh": null, "sessionSeconds": null,
           "finishedSeconds": null, "device": null, "fault": null}]})"));

    // Port 3 has capabilities but no state: in the map, not in the ports.
    EXPECT_EQ(views::config(s.state, "/dev/ttyUSB3").dump(), exact(R"({
        "name": "Bench", "transport": "usb", "address": "/dev/ttyUSB3", "updateIntervalSeconds": 5,
        "portMode": "charge_sync", "portModes": ["charge_sync", "charge", "charge"],
        "portMap": [1, 5, 3]})"));

    // fw and boot on the V line supply the installed version and the bootloader. With no install
    // recorded, installedAt is null, history is empty and the update is idle at 0 percent.
    EXPECT_EQ(views::firmware(s.state).dump(), exact(R"({
        "installed": {"version": "2.4", "installedAt": null}, "bootloader": "1.1",
        "available": null, "history": [], "update": {"state": "idle", "percent": 0}})"));

    // A pair mapped to 0 and a pair missing from the board both give 0, so 0 means no physical
    // port.
    EXPECT_EQ(s.state.physicalPortFor(1, 4), 7);
    EXPECT_EQ(s.state.physicalPortFor(2, 1), 0);
    EXPECT_EQ(s.state.physicalPortFor(5, 5), 0);
}

// Without a display name, the config name falls back to the V line's model. sync_chrg "0 0" gives
// two charge modes and, with no port at 1, a portMode of charge.
TEST(Views, ConfigFallbacks) {
    Records s;
    s.feed("V model=A1 fw=2.4 ports=2\r\n");
    s.state.setSettings({{"sync_chrg", "0 0"}});
    s.state.setStreamIntervalMs(1000);
    const auto config = views::config(s.state, "");
    EXPECT_EQ(config["name"], "A1");
    EXPECT_EQ(config["portMode"], "charge");
    EXPECT_EQ(config["portModes"].dump(), R"(["charge","charge"])");
    // The firmware view without a bootloader version.
    EXPECT_TRUE(views::firmware(s.state)["bootloader"].is_null());
}

// The warning about a missing board map needs a named dock, meaning a V line has been seen, and a
// non-empty device list. It is written only once, and the devices are kept even though none can be
// placed.
TEST(Views, TheBoardMapWarningIsGivenOnceAndOnlyWhenItMatters) {
    Records s;
    const tavrel::attached::DeviceView devices = {{{1, 4}, shown(json{{"kind", "phone"}})}};
    const std::string warning =
        "WARN  Dock 4: no board map, so devices on the USB tree can't be matched to ports; the "
        "dock didn't answer 'bd'\n";
    testing::internal::CaptureStderr();
    s.state.setUsbDevices(devices);  // not named yet
    s.state.setUsbDevices({});
    // Before any V line nothing is written, even with a device list.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    s.feed("V model=A1 fw=2.4 ports=2\r\n");
    testing::internal::CaptureStderr();
    s.state.setUsbDevices({});  // nothing to place
    s.state.setUsbDevices(devices);
    s.state.setUsbDevices(devices);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(log.find(warning), std::string::npos) << log;
    // The second search starts just past the warning's start, so any later WARN, a repeat
    // included, fails the test.
    EXPECT_EQ(log.find("WARN", log.find(warning) + 1), std::string::npos) << log;
    EXPECT_TRUE(s.state.boardMapWarned());
    EXPECT_EQ(s.state.usbDevices().size(), 1u);

    // With a board map in place, the same device list raises no warning.
    Records mapped;
    mapped.state.setBoard(tavrel::cli::parseBoard({"Ports: 1", "Hub 1 Port 4 Port 1"}));
    mapped.feed("V model=A1\r\n");
    testing::internal::CaptureStderr();
    mapped.state.setUsbDevices(devices);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
