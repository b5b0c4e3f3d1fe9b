#include "dock/DockManager.h"

#include "core/Log.h"
#include "core/Text.h"
#include "dock/HistoryRows.h"

#include <set>

namespace tavrel {

using nlohmann::json;

DockManager::DockManager(asio::io_context& io, Setup setupIn)
    : io(io), setup(std::move(setupIn)), prober(io, setup.prober), retryTimer(io), tickTimer(io), rescanTimer(io) {
    tickDeadline = asio::steady_timer::clock_type::now() + kTickInterval;
    scheduleTick();
}

// Each dock closes its port as it goes: no completion of a link reaches this registry once it is gone.
DockManager::~DockManager() = default;

// --- Merge of a scan ---

void DockManager::update(std::vector<usb::Dock> scanned,
                         std::optional<devices::DeviceProber::Clock::time_point> scannedAt) {
    // A dock that re-enumerates in its other mode keeps its id, found through the
    // serial number of its control adapter. Clone adapters share serial numbers,
    // so a serial that is not unique on either side names nobody.
    std::map<std::string, int> scannedSerials;
    std::set<std::string> scannedIds;
    for (const auto& dock : scanned) {
        scannedIds.insert(dock.id);
        if (dock.control && !dock.control->device.serialNumber.empty())
            ++scannedSerials[dock.control->device.serialNumber];
    }
    for (auto& dock : scanned) {
        if (!dock.control || dock.control->device.serialNumber.empty()) continue;
        // A dock already known by its own id is that dock. A scan read while a tree
        // changed can leave a second entry holding its adapter; that one must not take
        // the id over, or the dock would be listed under the leftover's id for good.
        if (docks.count(dock.id) > 0) continue;
        const std::string& serial = dock.control->device.serialNumber;
        const AttachedDock* match = nullptr;
        int holders = 0;
        for (const auto& [key, known] : docks) {
            if (!known.usb().control || known.usb().control->device.serialNumber != serial) continue;
            ++holders;
            if (key != dock.id && match == nullptr) match = &known;
        }
        if (match == nullptr) continue;
        const std::string& key = match->id();
        if (scannedSerials[serial] > 1 || holders > 1 || scannedIds.count(key) > 0) continue;
        log::info("Dock " + text::printable(key) + " is " + (dock.bootloader ? "in bootloader mode" : "back") +
                  " (seen as " + text::printable(dock.id) + ")");
        dock.id = key;
    }

    std::map<std::string, usb::Dock> byId;
    for (auto& dock : scanned) {
        const std::string id = dock.id;
        const std::string where = std::to_string(dock.bus) + "-" + dock.path;
        if (!byId.emplace(id, std::move(dock)).second)
            log::warn("Dock " + text::printable(id) + " at USB " + where + " has the id of another dock; ignored");
    }

    for (auto it = docks.begin(); it != docks.end();) {
        if (byId.count(it->first) > 0 || it->second.firmwareRunning()) {
            ++it;
            continue;
        }
        const std::string id = it->first;
        log::info("Dock " + text::printable(id) + " removed");
        it->second.closePort();
        it = docks.erase(it);
        setup.notify("dock.removed", {{"dockId", id}});
    }

    for (auto& [id, dock] : byId) {
        auto found = docks.find(id);
        if (found == docks.end()) {
            AttachedDock& added = docks.try_emplace(id, io, std::move(dock)).first->second;
            log::info("Dock " + text::printable(id) + " (" + text::printable(added.usb().product) + ") found at USB " +
                      std::to_string(added.usb().bus) + "-" + added.usb().path);
            openSerial(added);
            added.setPublished(added.describeCore());
            const json object = added.describe();
            if (auto* store = history()) store->noteDock(id, rows::dock(added));
            setup.notify("dock.added", {{"dock", object}});
            continue;
        }
        AttachedDock& known = found->second;
        const json before = known.describeCore();
        if (known.replaceUsb(std::move(dock))) {
            known.closePort();
            openSerial(known);
        } else if (!known.link() || known.usb().bootloader) {
            openSerial(known);
        }
        publishUsbDevices(known);
        announceIfChanged(known, before);
    }

    trackAttachedDevices(scannedAt);
}

void DockManager::historyOpened() {
    recording = setup.store != nullptr;
    if (!recording) return;
    for (const auto& [id, dock] : docks) setup.store->noteDock(id, rows::dock(dock));
}

void DockManager::stop() {
    prober.stop();
    retryTimer.cancel();
    tickTimer.cancel();
    rescanTimer.disarm();
    for (auto& [id, dock] : docks) dock.stop();
}

}  // namespace tavrel
