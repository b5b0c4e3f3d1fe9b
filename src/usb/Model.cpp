/*
 * Serialises one dock scan to JSON through nlohmann's `to_json` lookup. A Dock nests its hubs,
 * each hub its ports, each port an optional device, and each device its interfaces and children,
 * so serialising a Dock writes the whole tree. A device's `key` and `address` are never written,
 * and hub and control entries carry only the identifying fields of their device.
 */
#include "usb/Model.h"

#include "core/Text.h"

namespace tavrel::usb {

using text::textOrNull;

// Any value outside the three named roles, `Empty` or an integer cast such as 7, yields "empty".
const char* roleName(PortRole role) {
    switch (role) {
    case PortRole::Device: return "device";
    case PortRole::Hub: return "hub";
    case PortRole::Control: return "control";
    default: return "empty";
    }
}

void to_json(nlohmann::json& j, const Interface& interface) {
    j = nlohmann::json{
        {"name", interface.name},
        {"class", interface.interfaceClass},
        {"driver", textOrNull(interface.driver)},
    };
}

void to_json(nlohmann::json& j, const Device& device) {
    j = nlohmann::json{
        {"bus", device.bus},
        {"path", device.path},
        {"vendorId", device.vendorId},
        {"productId", device.productId},
        {"manufacturer", textOrNull(device.manufacturer)},
        {"product", textOrNull(device.product)},
        {"serialNumber", textOrNull(device.serialNumber)},
        {"class", device.deviceClass},
        // Always a floating-point number, so clients see 480.0 and 0.0 alike.
        {"speedMbps", static_cast<double>(device.speedMbps)},
        {"interfaces", device.interfaces},
    };
    // The key appears only when there are children, so a leaf device has no "children" member
    // rather than an empty array.
    if (!device.children.empty()) j["children"] = device.children;
}

void to_json(nlohmann::json& j, const Port& port) {
    j = nlohmann::json{{"port", port.port}, {"role", roleName(port.role)}};
    // Only a Hub port carries "hub"; other roles omit it, although the field defaults to 0.
    if (port.role == PortRole::Hub) j["hub"] = port.hub;
    // Written whenever a device is present, whatever the role.
    if (port.device) j["device"] = *port.device;
}

void to_json(nlohmann::json& j, const Hub& hub) {
    j = nlohmann::json{
        {"index", hub.index},
        {"path", hub.device.path},
        {"vendorId", hub.device.vendorId},
        {"productId", hub.device.productId},
        {"ports", hub.ports},
    };
}

void to_json(nlohmann::json& j, const Dock& dock) {
    // Stays JSON null when the dock has no control port, so "control" is always present in the
    // object.
    nlohmann::json control = nullptr;
    if (dock.control) {
        control = nlohmann::json{
            {"tty", textOrNull(dock.control->tty)},
            {"path", dock.control->device.path},
            {"vendorId", dock.control->device.vendorId},
            {"productId", dock.control->device.productId},
            {"serialNumber", textOrNull(dock.control->device.serialNumber)},
        };
    }
    // `manufacturer` is written as it is, while `serialNumber` and `product` go through
    // `textOrNull`.
    j = nlohmann::json{
        {"id", dock.id},
        {"bootloader", dock.bootloader},
        {"serialNumber", textOrNull(dock.serialNumber)},
        {"manufacturer", dock.manufacturer},
        {"product", textOrNull(dock.product)},
        {"usb", nlohmann::json{{"bus", dock.bus}, {"path", dock.path}}},
        {"hubs", dock.hubs},
        {"control", control},
    };
}

}  // namespace tavrel::usb
