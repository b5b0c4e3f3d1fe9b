// DockManager: control ports, the dock description and the publication tick.
#include "dock/DockManager.h"

#include "core/Log.h"
#include "core/Text.h"

namespace tavrel {

using nlohmann::json;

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
            log::warn("Dock " + text::printable(id) + ": cannot open " + tty + ": " + message);
        entry.serialState = "error";
        entry.serialError = message;
        scheduleRetry();
        return;
    }
    entry.link = link;
    entry.serialState = "open";
    entry.serialError.clear();
    log::info("Dock " + text::printable(id) + ": control port " + tty + " open");
    entry.session = std::make_unique<DockSession>(io, id, setup.sessionTimings);
    if (auto kept = streamIntervals.find(id); kept != streamIntervals.end())
        entry.session->useStreamInterval(kept->second);
    publishUsbDevices(entry);
    entry.session->start(link);
}

void DockManager::closeSerial(Entry& entry) {
    if (entry.session) {
        // Shown in place of the session's while a firmware operation runs without one.
        if (entry.session->state().named()) entry.lastFirmware = entry.session->firmware();
        entry.session->stop();
        entry.session.reset();
    }
    if (entry.link) {
        entry.link->close();
        log::info("Dock " + text::printable(entry.dock.id) + ": control port " + entry.link->path() + " closed");
        entry.link.reset();
    }
    entry.serialState = "closed";
    entry.serialError.clear();
}

void DockManager::onSerialData(const std::string& dockId, std::string_view bytes) {
    if (log::verbose()) log::debug("Dock " + text::printable(dockId) + " rx: " + text::printable(bytes));
    Entry* entry = findEntry(dockId);
    if (entry == nullptr || !entry->session) return;
    DockSession& session = *entry->session;
    if (session.consoleActive()) {
        std::string text = session.forClient(bytes);
        if (!text.empty()) setup.notify("serial.data", {{"dockId", dockId}, {"data", std::move(text)}});
    }
    session.onData(bytes);
}

void DockManager::onSerialFailure(const std::string& dockId, const std::error_code& error) {
    Entry* found = findEntry(dockId);
    if (found == nullptr) return;
    Entry& entry = *found;
    log::warn("Dock " + text::printable(dockId) + ": control port failed: " + error.message());
    entry.link.reset();
    entry.serialState = "error";
    entry.serialError = error.message();
    setup.notify("dock.changed", {{"dock", describe(entry)}});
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
        if (entry.link || controlTty(entry.dock).empty() || firmwareRunning(entry) || entry.dock.bootloader) continue;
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
    setup.notify("dock.changed", {{"dock", describe(entry)}});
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
        !(session != nullptr &&
          ((!session->state().named() && session->commands().consecutiveTimeouts() > 0) || session->streamSilent()));
    object["config"] = named ? session->config(controlTty(entry.dock)) : json(nullptr);
    object["firmware"] = firmwareView(entry);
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

json DockManager::firmwareView(const Entry& entry) const {
    const DockSession* session = entry.session.get();
    json firmware = session != nullptr && session->state().named() ? session->firmware() : json(nullptr);
    if (entry.updateState == "idle") return firmware;
    if (firmware.is_null()) firmware = entry.lastFirmware;
    if (firmware.is_null())
        firmware = {{"installed", {{"version", "unknown"}, {"installedAt", nullptr}}},
                    {"bootloader", nullptr},
                    {"available", nullptr},
                    {"history", json::array()}};
    firmware["update"] = {{"state", entry.updateState},
                          {"percent", entry.updatePercent},
                          {"error", entry.updateError.empty() ? json(nullptr) : json(entry.updateError)}};
    return firmware;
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
            if (auto* store = history()) store->noteDock(id, object);
            setup.notify("dock.changed", {{"dock", object}});
        }
        if (!entry.session->state().portStates().empty()) {
            const json status = entry.session->status();
            if (auto* store = history()) store->addStatus(id, status);
            setup.notify("dock.status", {{"dockId", id}, {"status", status}});
        }
        for (const json& event : entry.session->takeNewEvents()) {
            if (auto* store = history()) store->addEvent(id, event);
            setup.notify("dock.event", {{"dockId", id}, {"event", event}});
        }
    }
}

}  // namespace tavrel
