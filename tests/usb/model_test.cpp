/*
 * Pins the JSON form of the USB model types through nlohmann's implicit conversion from Device,
 * Interface, Port, Hub and Dock. Most expectations compare dump() texts, whose keys come out in
 * sorted order, so they fix the key names, which keys appear and when an empty text becomes null.
 * The dock test compares parsed values instead, so key order plays no part there. adapter()
 * supplies one fully filled Device that the other tests nest or alter.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "usb/Model.h"

namespace tavrel::usb {
namespace {

using nlohmann::json;

// Fills every field, key and address included, so the tests can show which fields the JSON leaves
// out.
Device adapter() {
    Device d;
    d.key = "20-1.4";
    d.bus = 20;
    d.address = 7;
    d.path = "1.4";
    d.vendorId = "0403";
    d.productId = "6001";
    d.manufacturer = "FTDI";
    d.product = "FT232R USB UART";
    d.serialNumber = "FT1";
    d.deviceClass = "00";
    d.speedMbps = 12;
    d.interfaces = {Interface{"0.0", "ff", "ftdi"}};
    return d;
}

TEST(UsbModelJson, DeviceHasEveryKeyAndNullsForMissingTexts) {
    Device d;
    d.bus = 3;
    d.path = "2";
    d.speedMbps = 480;
    // Only bus, path and speed are set. Empty ids and class stay as empty strings, while an empty
    // manufacturer, product and serial become null, and key and address are absent.
    const json j = d;
    EXPECT_EQ(j.dump(), R"({"bus":3,"class":"","interfaces":[],"manufacturer":null,"path":"2",)"
                        R"("product":null,"productId":"","serialNumber":null,"speedMbps":480.0,"vendorId":""})");
    // Speed is written as a floating number even when whole, so 480 dumps as 480.0.
    EXPECT_TRUE(j["speedMbps"].is_number_float());

    // A default Device writes 0.0, and a fractional speed passes through unchanged.
    Device none;
    EXPECT_EQ(json(none)["speedMbps"].dump(), "0.0");
    Device low;
    low.speedMbps = 1.5;
    EXPECT_EQ(json(low)["speedMbps"].dump(), "1.5");
}

TEST(UsbModelJson, ChildrenOnlyWhenPresentAndKeyAndAddressNeverWritten) {
    Device parent = adapter();
    EXPECT_FALSE(json(parent).contains("children"));
    EXPECT_FALSE(json(parent).contains("key"));
    EXPECT_FALSE(json(parent).contains("address"));
    // One child is enough to make the children array appear, and each child is written as a full
    // Device.
    parent.children.push_back(adapter());
    const json j = parent;
    ASSERT_TRUE(j.contains("children"));
    EXPECT_EQ(j["children"][0]["serialNumber"], "FT1");
    EXPECT_EQ(j["interfaces"], json::parse(R"([{"class":"ff","driver":"ftdi","name":"0.0"}])"));
}

TEST(UsbModelJson, InterfaceWithoutDriverHasNull) {
    // An empty driver becomes null, while name and class are kept.
    EXPECT_EQ(json(Interface{"1.0", "06", ""}).dump(), R"({"class":"06","driver":null,"name":"1.0"})");
}

TEST(UsbModelJson, PortCarriesHubOrDeviceByRole) {
    struct Case {
        PortRole role;
        bool withDevice;
        const char* expected;
    };
    // Only the Hub role writes the hub number. Values outside the enum, such as 7 or -1, fall back
    // to the empty role.
    const Case cases[] = {
        {PortRole::Hub, false, R"({"hub":2,"port":1,"role":"hub"})"},
        {PortRole::Control, false, R"({"port":1,"role":"control"})"},
        {PortRole::Empty, false, R"({"port":1,"role":"empty"})"},
        {static_cast<PortRole>(7), false, R"({"port":1,"role":"empty"})"},
        {static_cast<PortRole>(-1), false, R"({"port":1,"role":"empty"})"},
    };
    for (const auto& c : cases) {
        Port p;
        p.port = 1;
        p.role = c.role;
        p.hub = 2;
        EXPECT_EQ(json(p).dump(), c.expected) << static_cast<int>(c.role);
    }
    Port device;
    device.port = 10;
    device.role = PortRole::Device;
    device.device = adapter();
    // A Device port nests its device under "device" and writes no hub number.
    const json j = device;
    EXPECT_EQ(j["role"], "device");
    EXPECT_FALSE(j.contains("hub"));
    EXPECT_EQ(j["device"]["path"], "1.4");
}

TEST(UsbModelJson, HubShowsOnlyPositionAndIds) {
    Hub hub;
    hub.index = 1;
    hub.device = adapter();
    // The class is changed only to show that it, the serial and the texts stay out of a hub's
    // form; only index, path, ids and ports remain.
    hub.device.deviceClass = "09";
    const json j = hub;
    EXPECT_EQ(j.dump(), R"({"index":1,"path":"1.4","ports":[],"productId":"6001","vendorId":"0403"})");
}

TEST(UsbModelJson, DockWithControlPort) {
    Dock dock;
    dock.id = "CK1";
    dock.serialNumber = "CK1";
    dock.manufacturer = "Quorvex Inc.";
    dock.product = "Casklet 16";
    dock.bus = 20;
    dock.path = "1";
    Hub hub;
    hub.index = 1;
    hub.device.path = "1";
    hub.device.vendorId = "0424";
    hub.device.productId = "2514";
    Port control;
    control.port = 4;
    control.role = PortRole::Control;
    hub.ports.push_back(control);
    dock.hubs.push_back(hub);
    // The control object merges the tty with the adapter's path, ids and serial, but not its
    // texts, class or interfaces.
    dock.control = ControlPort{"/dev/ttyUSB0", adapter()};
    // Compared as parsed JSON, so the key order of the literal does not matter.
    EXPECT_EQ(json(dock), json::parse(R"({
        "id": "CK1", "bootloader": false, "serialNumber": "CK1", "manufacturer": "Quorvex Inc.",
        "product": "Casklet 16", "usb": {"bus": 20, "path": "1"},
        "hubs": [{"index": 1, "path": "1", "vendorId": "0424", "productId": "2514",
                  "ports": [{"port": 4, "role": "control"}]}],
        "control": {"tty": "/dev/ttyUSB0", "path": "1.4", "vendorId": "0403", "productId": "6001",
                    "serialNumber": "FT1"}})"));
}

TEST(UsbModelJson, EmptyDockTexts) {
    Dock dock;
    dock.id = "unknown@1-2";
    dock.bootloader = true;
    // Only the id and the bootloader flag are set.
    json j = dock;
    // The dock's manufacturer is an empty string, never null; the others are null.
    EXPECT_EQ(j["manufacturer"], "");
    EXPECT_TRUE(j["serialNumber"].is_null());
    EXPECT_TRUE(j["product"].is_null());
    EXPECT_TRUE(j["control"].is_null());
    // A dock without hubs writes an empty array, not null.
    EXPECT_EQ(j["hubs"], json::array());

    Device noSerial = adapter();
    noSerial.serialNumber.clear();
    // An empty tty and an empty serial both become null inside the control object.
    dock.control = ControlPort{"", noSerial};
    j = dock;
    EXPECT_EQ(j["control"].dump(),
              R"({"path":"1.4","productId":"6001","serialNumber":null,"tty":null,"vendorId":"0403"})");
}

}  // namespace
}  // namespace tavrel::usb
