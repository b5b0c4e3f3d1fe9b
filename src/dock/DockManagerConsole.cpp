// DockManager: a client's console writes and settings changes.
#include "dock/DockManager.h"

#include "core/Log.h"
#include "core/Text.h"
#include "dock/HistoryRows.h"

namespace tavrel {

using nlohmann::json;

DockManager::Result DockManager::writeSerial(const std::string& dockId, std::string data) {
    AttachedDock* dock = findDock(dockId);
    if (dock == nullptr) return Result::NoSuchDock;
    // From the acceptance of a firmware operation the port is the updater's, also
    // while the hand-over still has it open.
    if (dock->firmwareRunning()) return Result::Busy;
    if (!dock->link() || dock->session() == nullptr) return Result::SerialNotOpen;
    // A dock reads at its line rate: unbounded, client writes would pile up here for
    // hours and keep everything else from it meanwhile.
    const std::size_t waiting = dock->session()->inputWaiting();
    if (waiting > 0 && waiting + data.size() > kConsoleBacklog) return Result::Backlogged;
    dock->session()->writeFromClient(std::move(data));
    return Result::Ok;
}

DockManager::Result DockManager::setConfig(const std::string& dockId, const json& config, json& out) {
    AttachedDock* dock = findDock(dockId);
    if (dock == nullptr) return Result::NoSuchDock;
    if (dock->firmwareRunning()) return Result::Busy;
    // A session left from a failed port would send the change nowhere and never
    // complete it; the client hears that the port is down instead.
    if (!dock->link() || dock->session() == nullptr) return Result::SerialNotOpen;
    DockSession& session = *dock->session();
    session.applyConfig(config, [this, dockId](DockSession::ConfigOutcome outcome, const std::string& message) {
        onConfigApplied(dockId, outcome, message);
    });
    // The next session of this dock streams at the interval asked for here.
    streamIntervals[dockId] = session.state().streamIntervalMs();
    out = {{"config", session.config(dock->controlTty())}};
    return Result::Ok;
}

void DockManager::onConfigApplied(const std::string& dockId, DockSession::ConfigOutcome outcome,
                                  const std::string& message) {
    if (outcome == DockSession::ConfigOutcome::NotSaved)
        log::warn("Dock " + text::printable(dockId) + ": settings not saved: " + message);
    if (outcome == DockSession::ConfigOutcome::Abandoned)
        log::warn("Dock " + text::printable(dockId) + ": settings change abandoned: " + message);
    AttachedDock* dock = findDock(dockId);
    if (dock == nullptr) return;
    const json object = dock->describe();
    dock->setPublished(dock->describeCore());
    if (auto* store = history()) store->noteDock(dockId, rows::dock(*dock));
    setup.notify("dock.changed", {{"dock", object}});
}

}  // namespace tavrel
