#include "dock/DockManager.h"

#include "core/Log.h"
#include "core/Text.h"

#include <set>

namespace tavrel {

using nlohmann::json;

DockManager::DockManager(asio::io_context& io, Setup setupIn)
    : io(io), setup(std::move(setupIn)), prober(io, setup.prober), retryTimer(io), tickTimer(io), rescanTimer(io) {
    tickDeadline = asio::steady_timer::clock_type::now() + kTickInterval;
    scheduleTick();
}

DockManager::~DockManager() {
    // No completion of a link may reach this registry once it is gone.
    for (auto& [id, entry] : docks)
        if (entry.link) entry.link->close();
}

bool DockManager::firmwareRunning(const Entry& entry) {
    // Also during the hand-over and between two attempts, while no child runs.
    return entry.updateState == "installing" || (entry.firmwareUpdate && entry.firmwareUpdate->pid() > 0);
}

std::string DockManager::controlTty(const usb::Dock& dock) { return dock.control ? dock.control->tty : std::string(); }

// --- Merge of a scan ---

void DockManager::update(std::vector<usb::Dock> scanned) {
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
        const std::string& serial = dock.control->device.serialNumber;
        const Entry* match = nullptr;
        int holders = 0;
        for (const auto& [key, entry] : docks) {
            if (!entry.dock.control || entry.dock.control->device.serialNumber != serial) continue;
            ++holders;
            if (key != dock.id && match == nullptr) match = &entry;
        }
        if (match == nullptr) continue;
        const std::string& key = match->dock.id;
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
        if (byId.count(it->first) > 0 || firmwareRunning(it->second)) {
            ++it;
            continue;
        }
        const std::string id = it->first;
        log::info("Dock " + text::printable(id) + " removed");
        closeSerial(it->second);
        it = docks.erase(it);
        setup.notify("dock.removed", {{"dockId", id}});
    }

    for (auto& [id, dock] : byId) {
        auto found = docks.find(id);
        if (found == docks.end()) {
            Entry& entry = docks[id];
            entry.dock = std::move(dock);
            log::info("Dock " + text::printable(id) + " (" + text::printable(entry.dock.product) + ") found at USB " +
                      std::to_string(entry.dock.bus) + "-" + entry.dock.path);
            openSerial(entry);
            entry.published = describeCore(entry);
            const json object = describe(entry);
            if (auto* store = history()) store->noteDock(id, object);
            setup.notify("dock.added", {{"dock", object}});
            continue;
        }
        Entry& entry = found->second;
        const json before = describeCore(entry);
        const bool ttyChanged = controlTty(entry.dock) != controlTty(dock);
        entry.dock = std::move(dock);
        if (ttyChanged) {
            closeSerial(entry);
            openSerial(entry);
        } else if (!entry.link || entry.dock.bootloader) {
            openSerial(entry);
        }
        publishUsbDevices(entry);
        announceIfChanged(entry, before);
    }

    trackAttachedDevices();
}

void DockManager::historyOpened() {
    recording = setup.store != nullptr;
    if (!recording) return;
    for (const auto& [id, entry] : docks) setup.store->noteDock(id, describe(entry));
}

void DockManager::stop() {
    prober.stop();
    retryTimer.cancel();
    tickTimer.cancel();
    rescanTimer.disarm();
    for (auto& [id, entry] : docks) {
        if (entry.handOver) entry.handOver->disarm();
        closeSerial(entry);
    }
}

}  // namespace tavrel
