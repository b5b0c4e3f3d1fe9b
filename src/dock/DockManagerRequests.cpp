// DockManager: lookups and what requests ask of a dock.
#include "dock/DockManager.h"

namespace tavrel {

using nlohmann::json;

const DockManager::Entry* DockManager::find(const std::string& dockId) const {
    auto found = docks.find(dockId);
    return found == docks.end() ? nullptr : &found->second;
}

DockManager::Entry* DockManager::findEntry(const std::string& dockId) {
    auto found = docks.find(dockId);
    return found == docks.end() ? nullptr : &found->second;
}

std::vector<std::string> DockManager::ids() const {
    std::vector<std::string> list;
    list.reserve(docks.size());
    for (const auto& [id, entry] : docks) list.push_back(id);
    return list;
}

json DockManager::list() const {
    json list = json::array();
    for (const auto& [id, entry] : docks) list.push_back(describe(entry));
    return {{"docks", list}};
}

DockManager::Result DockManager::events(const std::string& dockId, json& out) const {
    const Entry* entry = find(dockId);
    if (entry == nullptr) return Result::NoSuchDock;
    if (!entry->session) return Result::SerialNotOpen;
    out = {{"events", entry->session->events()}};
    return Result::Ok;
}

}  // namespace tavrel
