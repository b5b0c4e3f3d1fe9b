// DockManager: a client's console writes and settings changes.
#include "dock/DockManager.h"

#include "service/core/Log.h"
#include "service/core/Text.h"

namespace tavrel {

using nlohmann::json;

DockManager::Result DockManager::writeSerial(const std::string& dockId, std::string data) {
    Entry* entry = findEntry(dockId);
    if (entry == nullptr) return Result::NoSuchDock;
    // A link always comes with its session; both are made when the port opens.
    if (!entry->link || !entry->session) return Result::SerialNotOpen;
    if (log::verbose()) log::debug("Dock " + dockId + " tx: " + text::printable(data));
    entry->session->writeFromClient(std::move(data));
    return Result::Ok;
}

DockManager::Result DockManager::setConfig(const std::string& dockId, const json& config, json& out) {
    Entry* entry = findEntry(dockId);
    if (entry == nullptr) return Result::NoSuchDock;
    // A session left from a failed port would send the change nowhere and never
    // complete it; the client hears that the port is down instead.
    if (!entry->link || !entry->session) return Result::SerialNotOpen;
    entry->session->applyConfig(
        config, [this, dockId](bool ok, const std::string& message) { onConfigApplied(dockId, ok, message); });
    out = {{"config", entry->session->config(controlTty(entry->dock))}};
    return Result::Ok;
}

void DockManager::onConfigApplied(const std::string& dockId, bool ok, const std::string& message) {
    if (!ok) log::warn("Dock " + dockId + ": settings not saved: " + message);
    Entry* entry = findEntry(dockId);
    if (entry == nullptr) return;
    const json object = describe(*entry);
    entry->published = describeCore(*entry);
    if (auto* store = history()) store->noteDock(dockId, object);
    setup.notify("dock.changed", {{"dock", object}});
}

}  // namespace tavrel
