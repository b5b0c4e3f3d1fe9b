#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// What one scan of the USB tree found of a dock: its hubs, what sits on each occupied
// port and its serial control port. Plain values; an empty text means "missing".
namespace tavrel::usb {

struct Interface {
    std::string name;            // "<config>.<interface>", e.g. "0.0"
    std::string interfaceClass;  // two lower-case hex digits
    std::string driver;          // empty when no driver holds it
};

struct Device {
    std::string key;  // "<bus>-<path>", unique within one scan; never serialised
    int32_t bus = 0;
    int32_t address = 0;  // never serialised
    std::string path;     // downstream port chain from the root hub, e.g. "1.4.2"
    std::string vendorId;
    std::string productId;
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    std::string deviceClass;
    double speedMbps = 0;
    std::vector<Interface> interfaces;
    std::vector<Device> children;
};

enum class PortRole : int32_t { Empty = 0, Device = 1, Hub = 2, Control = 3 };

struct Port {
    int32_t port = 0;
    PortRole role = PortRole::Empty;
    int32_t hub = 0;               // index of the attached hub, for role Hub
    std::optional<Device> device;  // for role Device only
};

struct Hub {
    int32_t index = 0;  // from 1, breadth-first from the top hub
    Device device;
    std::vector<Port> ports;
};

struct ControlPort {
    std::string tty;  // the serial adapter's device node; empty when none was found
    Device device;
};

struct Dock {
    std::string id;
    bool bootloader = false;
    std::string serialNumber;
    std::string manufacturer;
    std::string product;
    int32_t bus = 0;
    std::string path;
    std::vector<Hub> hubs;
    std::optional<ControlPort> control;
};

// "device", "hub", "control"; anything else "empty".
const char* roleName(PortRole role);

void to_json(nlohmann::json& j, const Interface& interface);
void to_json(nlohmann::json& j, const Device& device);
void to_json(nlohmann::json& j, const Port& port);
void to_json(nlohmann::json& j, const Hub& hub);
void to_json(nlohmann::json& j, const Dock& dock);

}  // namespace tavrel::usb
