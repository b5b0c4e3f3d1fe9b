// DockManager: opening and retrying the docks' control ports, and the publication tick.
#include "dock/DockManager.h"

#include "dock/HistoryRows.h"

namespace tavrel {

using nlohmann::json;

// --- Control ports ---

void DockManager::openSerial(AttachedDock& dock) {
    // Callbacks and the prober lookup capture the id, not the dock: each finds the dock again by
    // id and returns quietly once a merge has removed it.
    const std::string id = dock.id();
    AttachedDock::PortSetup port;
    port.timings = setup.sessionTimings;
    // The interval a client set through setConfig survives reopening; a dock never configured
    // keeps the PortSetup default.
    if (auto kept = streamIntervals.find(id); kept != streamIntervals.end()) port.streamIntervalMs = kept->second;
    port.onData = [this, id](std::string_view bytes) { onSerialData(id, bytes); };
    port.onError = [this, id](const std::error_code& error) { onSerialFailure(id, error); };
    port.details = detailsLookup();
    // Only a failed open schedules a retry; retryClosedLinks then tries every dock still without a
    // link.
    if (dock.openPort(port) == AttachedDock::PortOpen::Failed) scheduleRetry();
}

void DockManager::onSerialData(const std::string& dockId, std::string_view bytes) {
    AttachedDock* dock = findDock(dockId);
    if (dock == nullptr || dock->session() == nullptr) return;
    DockSession& session = *dock->session();
    // Bytes reach the client only while the console is active and forClient leaves something of
    // them.
    if (session.consoleActive()) {
        std::string text = session.forClient(bytes);
        if (!text.empty()) setup.notify("serial.data", {{"dockId", dockId}, {"data", std::move(text)}});
    }
    // The session parses every byte, whether or not a client is watching the console.
    session.onData(bytes);
}

void DockManager::onSerialFailure(const std::string& dockId, const std::error_code& error) {
    AttachedDock* dock = findDock(dockId);
    if (dock == nullptr) return;
    dock->portFailed(error);
    DockSession* session = dock->session();
    // A settings change cut off by the failure is over; its completion logs that and
    // announces the dock, port state included.
    const bool changing = session != nullptr && session->changing();
    if (session != nullptr) session->linkFailed();
    if (!changing) setup.notify("dock.changed", {{"dock", dock->describe()}});
    scheduleRetry();
}

void DockManager::scheduleRetry() {
    // One timer serves every failing dock: a failure while a retry is pending joins it instead of
    // pushing it back.
    if (retryPending) return;
    retryPending = true;
    retryTimer.expires_after(kRetryDelay);
    retryTimer.async_wait([this](const asio::error_code& ec) {
        // Cancelled only by stop(): the manager may be gone by the time this runs.
        if (ec == asio::error::operation_aborted) return;
        // Cleared before retrying, so a port that fails again inside retryClosedLinks schedules a
        // fresh retry.
        retryPending = false;
        retryClosedLinks();
    });
}

void DockManager::retryClosedLinks() {
    for (auto& [id, dock] : docks) {
        // Docks in a firmware operation or in bootloader mode are left to the firmware code, which
        // opens the port at its end.
        if (dock.link() || dock.controlTty().empty() || dock.firmwareRunning() || dock.usb().bootloader) continue;
        const json before = dock.describeCore();
        openSerial(dock);
        publishUsbDevices(dock);
        announceIfChanged(dock, before);
    }
}

void DockManager::announceIfChanged(AttachedDock& dock, const json& before) {
    json after = dock.describeCore();
    if (after == before) return;
    // Updating published keeps tick() from announcing the same change again.
    dock.setPublished(std::move(after));
    setup.notify("dock.changed", {{"dock", dock.describe()}});
}

// --- The tick ---

void DockManager::scheduleTick() {
    // With a deadline of 10.0 s served at 10.2 s, the next deadline is 11.0 s, not 11.2 s, so
    // lateness does not accumulate.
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
    for (auto& [id, dock] : docks) {
        DockSession* session = dock.session();
        // A dock without a session (bootloader, failed port) yields no status or events.
        if (session == nullptr) continue;
        const json core = dock.describeCore();
        // This catches changes the session's readings bring, which no merge or retry sees.
        if (core != dock.published()) {
            dock.setPublished(core);
            const json object = dock.describe();
            if (auto* store = history()) store->noteDock(id, rows::dock(dock));
            setup.notify("dock.changed", {{"dock", object}});
        }
        // Sent every tick once the dock reports port states, changed or not: one sample a second
        // per dock.
        if (!session->state().portStates().empty()) {
            if (auto* store = history()) store->addStatus(id, rows::status(session->state()));
            setup.notify("dock.status", {{"dockId", id}, {"status", session->status()}});
        }
        // takeNewEvents drains the session's new events, so each is recorded and notified once.
        for (const EventLog::Event& event : session->takeNewEvents()) {
            if (auto* store = history()) store->addEvent(id, rows::event(event));
            setup.notify("dock.event", {{"dockId", id}, {"event", EventLog::toJson(event)}});
        }
    }
}

}  // namespace tavrel
