#include "dock/DockManager.h"

#include "service/core/Log.h"

#include <set>

namespace tavrel {

using nlohmann::json;

std::string printable(std::string_view bytes) {
    static const char* const kHex = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size());
    for (const unsigned char c : bytes) {
        if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c >= 0x20 && c <= 0x7e) {
            text += static_cast<char>(c);
        } else {
            text += "\\x";
            text += kHex[c >> 4];
            text += kHex[c & 0xf];
        }
    }
    return text;
}

DockManager::DockManager(asio::io_context& io, NotifyCallback notify)
    : io(io), notify(std::move(notify)), retryTimer(io), tickTimer(io) {
    tickDeadline = asio::steady_timer::clock_type::now() + kTickInterval;
    scheduleTick();
}

DockManager::~DockManager() {
    // No completion of a link may reach this registry once it is gone.
    for (auto& [id, entry] : docks)
        if (entry.link) entry.link->close();
}

bool DockManager::firmwareRunning(const Entry& entry) {
    return entry.firmwareUpdate && entry.firmwareUpdate->pid() > 0;
}

std::string DockManager::controlTty(const usb::Dock& dock) {
    return dock.control ? dock.control->tty : std::string();
}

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
        log::info("Dock " + key + " is " + (dock.bootloader ? "in bootloader mode" : "back") + " (seen as " +
                  dock.id + ")");
        dock.id = key;
    }

    std::map<std::string, usb::Dock> byId;
    for (auto& dock : scanned) {
        const std::string id = dock.id;
        byId.emplace(id, std::move(dock));
    }

    for (auto it = docks.begin(); it != docks.end();) {
        if (byId.count(it->first) > 0 || firmwareRunning(it->second)) {
            ++it;
            continue;
        }
        const std::string id = it->first;
        log::info("Dock " + id + " removed");
        closeSerial(it->second);
        it = docks.erase(it);
        notify("dock.removed", {{"dockId", id}});
    }

    for (auto& [id, dock] : byId) {
        auto found = docks.find(id);
        if (found == docks.end()) {
            Entry& entry = docks[id];
            entry.dock = std::move(dock);
            log::info("Dock " + id + " (" + entry.dock.product + ") found at USB " + std::to_string(entry.dock.bus) +
                      "-" + entry.dock.path);
            openSerial(entry);
            entry.published = describeCore(entry);
            const json object = describe(entry);
            if (store != nullptr) store->noteDock(id, object);
            notify("dock.added", {{"dock", object}});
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

void DockManager::useStore(store::Store* s) {
    store = s;
    if (store == nullptr) return;
    for (const auto& [id, entry] : docks) store->noteDock(id, describe(entry));
}

void DockManager::stop() {
    retryTimer.cancel();
    tickTimer.cancel();
    for (auto& [id, entry] : docks) closeSerial(entry);
}

// Attached phones and tablets are not asked about themselves in this build.
void DockManager::enableDeviceDetails() {}
void DockManager::trackAttachedDevices() {}
void DockManager::publishUsbDevices(Entry&) {}

// --- Control ports ---

void DockManager::openSerial(Entry& entry) {
    if (firmwareRunning(entry)) return;
    const std::string id = entry.dock.id;
    if (entry.dock.bootloader) {
        // The console is gone while the dock sits in its bootloader; a session left
        // from normal mode would only publish frozen state.
        if (entry.session || entry.link) closeSerial(entry);
        entry.serialState = "closed";
        entry.serialError.clear();
        return;
    }
    const std::string tty = controlTty(entry.dock);
    if (tty.empty()) {
        entry.serialState = "unavailable";
        entry.serialError.clear();
        return;
    }
    auto link = SerialLink::create(
        io, tty, [this, id](std::string_view bytes) { onSerialData(id, bytes); },
        [this, id](const std::error_code& error) { onSerialFailure(id, error); });
    const std::error_code ec = link->open(115200);
    if (ec) {
        const std::string message = ec.message();
        if (entry.serialState != "error" || entry.serialError != message)
            log::warn("Dock " + id + ": cannot open " + tty + ": " + message);
        entry.serialState = "error";
        entry.serialError = message;
        scheduleRetry();
        return;
    }
    entry.link = link;
    entry.serialState = "open";
    entry.serialError.clear();
    log::info("Dock " + id + ": control port " + tty + " open");
    entry.session = std::make_unique<DockSession>(io, id, sessionTimings);
    publishUsbDevices(entry);
    entry.session->start(link);
}

void DockManager::closeSerial(Entry& entry) {
    if (entry.session) {
        entry.session->stop();
        entry.session.reset();
    }
    if (entry.link) {
        entry.link->close();
        log::info("Dock " + entry.dock.id + ": control port " + entry.link->path() + " closed");
        entry.link.reset();
    }
    entry.serialState = "closed";
    entry.serialError.clear();
}

void DockManager::onSerialData(const std::string& dockId, std::string_view bytes) {
    if (log::verbose()) log::debug("Dock " + dockId + " rx: " + printable(bytes));
    auto found = docks.find(dockId);
    if (found == docks.end() || !found->second.session) return;
    DockSession& session = *found->second.session;
    if (session.consoleActive()) notify("serial.data", {{"dockId", dockId}, {"data", std::string(bytes)}});
    session.onData(bytes);
}

void DockManager::onSerialFailure(const std::string& dockId, const std::error_code& error) {
    auto found = docks.find(dockId);
    if (found == docks.end()) return;
    Entry& entry = found->second;
    log::warn("Dock " + dockId + ": control port failed: " + error.message());
    entry.link.reset();
    entry.serialState = "error";
    entry.serialError = error.message();
    notify("dock.changed", {{"dock", describe(entry)}});
    scheduleRetry();
}

void DockManager::scheduleRetry() {
    if (retryPending) return;
    retryPending = true;
    retryTimer.expires_after(kRetryDelay);
    retryTimer.async_wait([this](const asio::error_code& ec) {
        retryPending = false;
        if (ec != asio::error::operation_aborted) retryClosedLinks();
    });
}

void DockManager::retryClosedLinks() {
    for (auto& [id, entry] : docks) {
        if (entry.link || controlTty(entry.dock).empty() || firmwareRunning(entry) || entry.dock.bootloader)
            continue;
        const json before = describeCore(entry);
        openSerial(entry);
        publishUsbDevices(entry);
        announceIfChanged(entry, before);
    }
}

void DockManager::announceIfChanged(Entry& entry, const json& before) {
    json after = describeCore(entry);
    if (after == before) return;
    entry.published = std::move(after);
    notify("dock.changed", {{"dock", describe(entry)}});
}

// --- Description and tick ---

json DockManager::describeCore(const Entry& entry) const {
    json object = entry.dock;
    object["source"] = "usb";
    const DockSession* session = entry.session.get();
    const bool named = session != nullptr && session->state().named();
    auto text = [&](const std::string& value) { return named && !value.empty() ? json(value) : json(nullptr); };
    if (named && !session->state().serialNumber().empty()) object["serialNumber"] = session->state().serialNumber();
    object["model"] = named ? text(session->state().model()) : json(nullptr);
    object["hardwareId"] = named ? text(session->state().hardwareId()) : json(nullptr);
    object["responding"] =
        !(session != nullptr && !session->state().named() && session->commands().consecutiveTimeouts() > 0);
    object["config"] = named ? session->config(controlTty(entry.dock)) : json(nullptr);
    json firmware = named ? session->firmware() : json(nullptr);
    if (named) entry.lastFirmware = firmware;
    if (entry.updateState != "idle") {
        if (firmware.is_null()) firmware = entry.lastFirmware;
        if (firmware.is_null())
            firmware = {{"installed", {{"version", "unknown"}, {"installedAt", nullptr}}},
                        {"bootloader", nullptr},
                        {"available", nullptr},
                        {"history", json::array()}};
        firmware["update"] = {{"state", entry.updateState},
                              {"percent", entry.updatePercent},
                              {"error", entry.updateError.empty() ? json(nullptr) : json(entry.updateError)}};
    }
    object["firmware"] = firmware;
    object["serial"] = {{"state", entry.serialState},
                        {"error", entry.serialError.empty() ? json(nullptr) : json(entry.serialError)}};
    return object;
}

json DockManager::describe(const Entry& entry) const {
    json object = describeCore(entry);
    const bool hasStatus = entry.session && !entry.session->state().portStates().empty();
    object["status"] = hasStatus ? entry.session->status() : json(nullptr);
    return object;
}

json DockManager::list() const {
    json list = json::array();
    for (const auto& [id, entry] : docks) list.push_back(describe(entry));
    return {{"docks", list}};
}

DockManager::Result DockManager::events(const std::string& dockId, json& out) const {
    auto found = docks.find(dockId);
    if (found == docks.end()) return Result::NoSuchDock;
    if (!found->second.session) return Result::SerialNotOpen;
    out = {{"events", found->second.session->events()}};
    return Result::Ok;
}

void DockManager::scheduleTick() {
    tickTimer.expires_at(tickDeadline);
    tickTimer.async_wait([this](const asio::error_code& ec) {
        if (ec) return;
        tick();
        // A fixed rate: the next deadline follows the last one, not the clock.
        tickDeadline += kTickInterval;
        scheduleTick();
    });
}

void DockManager::tick() {
    for (auto& [id, entry] : docks) {
        if (!entry.session) continue;
        const json core = describeCore(entry);
        if (core != entry.published) {
            entry.published = core;
            const json object = describe(entry);
            if (store != nullptr) store->noteDock(id, object);
            notify("dock.changed", {{"dock", object}});
        }
        if (!entry.session->state().portStates().empty()) {
            const json status = entry.session->status();
            if (store != nullptr) store->addStatus(id, status);
            notify("dock.status", {{"dockId", id}, {"status", status}});
        }
        for (const json& event : entry.session->takeNewEvents()) {
            if (store != nullptr) store->addEvent(id, event);
            notify("dock.event", {{"dockId", id}, {"event", event}});
        }
    }
}

}  // namespace tavrel
