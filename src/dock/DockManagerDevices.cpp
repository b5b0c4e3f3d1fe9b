// DockManager: the phones and tablets on the docks' hubs, handed to the device
// prober to ask about and to each console session to show on the dock's ports.
#include "dock/DockManager.h"

namespace tavrel {

void DockManager::enableDeviceDetails() {
    prober.start([this, token = std::weak_ptr<int>(proberToken)] {
        if (!token.expired()) onDeviceDetails();
    });
    trackAttachedDevices();
}

void DockManager::onDeviceDetails() {
    for (auto& [id, dock] : docks) publishUsbDevices(dock);
}

void DockManager::trackAttachedDevices(std::optional<devices::DeviceProber::Clock::time_point> scannedAt) {
    // Docks without a session and docks in bootloader mode count too: the list
    // depends only on what the USB tree shows.
    std::vector<devices::ProbeTarget> targets;
    for (const auto& [id, dock] : docks) attached::collectTargets(dock.usb(), targets);
    prober.track(std::move(targets), scannedAt);
}

attached::DetailsLookup DockManager::detailsLookup() {
    return [this](const std::string& key) { return prober.detailsFor(key); };
}

void DockManager::publishUsbDevices(AttachedDock& dock) { dock.publishDevices(detailsLookup()); }

}  // namespace tavrel
