// The phones and tablets on a dock's hubs, as the device prober and the console
// session see them.
#include "dock/DockDevices.h"

namespace tavrel {

namespace attached {

namespace {

constexpr const char* kStillImageClass = "06";

template <typename Visit>
void forEachDevice(const usb::Dock& dock, Visit visit) {
    for (const auto& hub : dock.hubs) {
        for (const auto& port : hub.ports) {
            if (port.role == usb::PortRole::Device && port.device) visit(hub, port, *port.device);
        }
    }
}

}  // namespace

devices::ProbeTarget targetFor(const usb::Device& device) {
    devices::ProbeTarget target;
    target.key = device.key;
    target.bus = device.bus;
    target.address = device.address;
    target.vendorId = device.vendorId;
    target.productId = device.productId;
    target.serialNumber = device.serialNumber;
    target.product = device.product;
    for (const auto& interface : device.interfaces) {
        if (interface.interfaceClass != kStillImageClass) continue;
        target.stillImageInterface = true;
        // The last still-image interface decides whether another program holds it.
        target.interfaceClaimed = interface.driver == "usbfs";
    }
    return target;
}

void collectTargets(const usb::Dock& dock, std::vector<devices::ProbeTarget>& targets) {
    forEachDevice(dock, [&](const usb::Hub&, const usb::Port&, const usb::Device& device) {
        targets.push_back(targetFor(device));
    });
}

DeviceView deviceView(const usb::Dock& dock, const DetailsLookup& detailsFor) {
    DeviceView view;
    forEachDevice(dock, [&](const usb::Hub& hub, const usb::Port& port, const usb::Device& device) {
        const auto details = detailsFor(device.key);
        view[{hub.index, port.port}] = {
            {"name", device.product.empty() ? device.manufacturer : device.product},
            {"serialNumber", device.serialNumber},
            {"details", details ? nlohmann::json(*details) : nlohmann::json(nullptr)},
        };
    });
    return view;
}

}  // namespace attached

}  // namespace tavrel
