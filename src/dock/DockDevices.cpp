// The phones and tablets on a dock's hubs, as the device prober and the console
// session see them.
#include "dock/DockDevices.h"

namespace tavrel {

namespace attached {

namespace {

constexpr const char* kStillImageClass = "06";

// Visits hubs in order and each hub's ports in order, skipping any port whose role is not Device
// or that carries no device.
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
    // Every interface is checked: one still-image match sets stillImageInterface, and it stays set
    // whatever later interfaces are.
    for (const auto& interface : device.interfaces) {
        if (interface.interfaceClass != kStillImageClass) continue;
        target.stillImageInterface = true;
        // The last still-image interface decides whether another program holds it.
        target.interfaceClaimed = interface.driver == "usbfs";
    }
    return target;
}

// Targets is only appended to, never cleared, so calls for several docks build one list.
void collectTargets(const usb::Dock& dock, std::vector<devices::ProbeTarget>& targets) {
    forEachDevice(dock, [&](const usb::Hub&, const usb::Port&, const usb::Device& device) {
        targets.push_back(targetFor(device));
    });
}

DeviceView deviceView(const usb::Dock& dock, const DetailsLookup& detailsFor) {
    DeviceView view;
    forEachDevice(dock, [&](const usb::Hub& hub, const usb::Port& port, const usb::Device& device) {
        // The name falls back to the manufacturer when the product string is empty; view is left
        // null here and filled in below from the chosen name.
        AttachedDevice attached{device.product.empty() ? device.manufacturer : device.product, detailsFor(device.key),
                                nullptr};
        attached.view = {
            {"name", attached.name},
            {"serialNumber", device.serialNumber},
            {"details", attached.details ? nlohmann::json(*attached.details) : nlohmann::json(nullptr)},
        };
        // Assigning through operator[] replaces any device already stored under the same hub and
        // port pair.
        view[{hub.index, port.port}] = std::move(attached);
    });
    return view;
}

}  // namespace attached

}  // namespace tavrel
