// DockManager: lookups and what requests ask of a dock.
#include "dock/DockManager.h"

namespace tavrel {

using nlohmann::json;

const AttachedDock* DockManager::find(const std::string& dockId) const {
    auto found = docks.find(dockId);
    return found == docks.end() ? nullptr : &found->second;
}

AttachedDock* DockManager::findDock(const std::string& dockId) {
    auto found = docks.find(dockId);
    return found == docks.end() ? nullptr : &found->second;
}

// Builds {"docks": [...]} with one describe() per dock, in the container's iteration order; with
// no docks the array is empty, never missing.
json DockManager::list() const {
    json result = json::object();
    json& list = result["docks"] = json::array();
    for (const auto& [id, dock] : docks) list.push_back(dock.describe());
    return result;
}

// Checks the id first, then the session: an unknown id gives NoSuchDock, a dock without a session
// gives SerialNotOpen, and out is written only on Ok.
DockManager::Result DockManager::events(const std::string& dockId, json& out) const {
    const AttachedDock* dock = find(dockId);
    if (dock == nullptr) return Result::NoSuchDock;
    if (dock->session() == nullptr) return Result::SerialNotOpen;
    out = {{"events", dock->session()->events()}};
    return Result::Ok;
}

}  // namespace tavrel
