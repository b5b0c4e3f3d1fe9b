// DockSession: the status, config and firmware views, and the attached-device map.
#include "dock/DockSession.h"

#include "service/core/Log.h"

namespace tavrel {

namespace {

using nlohmann::json;

// An empty optional becomes JSON null; otherwise the value is written as it is.
template <typename T>
json orNull(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

json textOrNull(const std::string& text) {
    return text.empty() ? json(nullptr) : json(text);
}

// Both 'C' and 'S' read as charging; status() also counts 'S' as syncing. Every other code,
// including the default '.', reads as empty.
const char* stateWord(char state) {
    switch (state) {
    case 'B': return "standby";
    case 'C':
    case 'S': return "charging";
    case 'F': return "charged";
    default: return "empty";
    }
}

}  // namespace

// Ports come out in ascending port number, as the map keeps them. Connector and fault are written
// as null.
json DockSession::status() const {
    json environment = json::object();
    environment["temperatureC"] = orNull(temperatureC);
    environment["temperatureMinC"] = orNull(temperatureMinC);
    environment["temperatureMaxC"] = orNull(temperatureMaxC);
    environment["temperatureFlags"] = textOrNull(temperatureFlags);
    environment["busVoltageV"] = orNull(busVoltageV);
    environment["busVoltageMinV"] = orNull(busVoltageMinV);
    environment["busVoltageMaxV"] = orNull(busVoltageMaxV);
    environment["busVoltageFlags"] = textOrNull(busVoltageFlags);

    json ports = json::array();
    int syncing = 0;
    for (const auto& [number, state] : portStates) {
        if (state.state == 'S') ++syncing;
        json port = json::object();
        port["port"] = number;
        port["connector"] = nullptr;
        auto caps = portCaps.find(number);
        port["powerDelivery"] = caps != portCaps.end() ? orNull(caps->second.powerDelivery) : json(nullptr);
        port["maxPowerW"] = caps != portCaps.end() ? orNull(caps->second.maxPowerW) : json(nullptr);
        port["state"] = stateWord(state.state);
        port["currentA"] = state.currentA;
        port["energyWh"] = orNull(state.energyWh);
        port["sessionSeconds"] = orNull(state.sessionSeconds);
        port["finishedSeconds"] = orNull(state.finishedSeconds);
        port["device"] = nullptr;
        port["fault"] = nullptr;
        ports.push_back(std::move(port));
    }
    // Each device goes through the board map to a dock port. A device with no matching link (0) is
    // skipped, and so is one whose dock port has no state entry. When several devices land on the
    // same port, the later one in map order replaces the earlier.
    for (const auto& [key, device] : usbDevices) {
        const int physical = physicalPortFor(key.first, key.second);
        if (physical < 1) continue;
        for (auto& port : ports) {
            if (port["port"].get<int>() == physical) {
                port["device"] = device;
                break;
            }
        }
    }

    json object = json::object();
    object["uptimeSeconds"] = orNull(uptimeSeconds);
    object["link"] = {{"online", true}, {"transport", "usb"}, {"detail", "USB serial"}};
    object["syncingPorts"] = syncing;
    object["hostAttached"] = hostAttached;
    object["environment"] = std::move(environment);
    object["ports"] = std::move(ports);
    return object;
}

// sync_chrg is read as one word per port. For example, "0 1 0" gives charge, charge_sync, charge,
// and since a '1' appears anywhere, portMode is charge_sync.
json DockSession::config(const std::string& address) const {
    const std::string modes = setting("sync_chrg");
    json portModes = json::array();
    for (const auto& word : cli::splitWords(modes)) {
        portModes.push_back(word == "1" ? "charge_sync" : "charge");
    }
    json portMap = json::array();
    // The port map uses each port's map value, or its own number when it has none. Without any C
    // records it counts 1 to board.ports, and it is empty when the board reports no ports.
    if (!portCaps.empty()) {
        for (const auto& [number, caps] : portCaps) portMap.push_back(caps.map ? *caps.map : number);
    } else {
        for (int32_t port = 1; port <= board.ports; ++port) portMap.push_back(port);
    }

    json object = json::object();
    object["name"] = displayName.empty() ? model : displayName;
    object["transport"] = "usb";
    object["address"] = address;
    // Integer division truncates, so 1500 ms gives 1.
    object["updateIntervalSeconds"] = streamIntervalMs / 1000;
    object["portMode"] = modes.find('1') != std::string::npos ? "charge_sync" : "charge";
    object["portModes"] = std::move(portModes);
    object["portMap"] = std::move(portMap);
    return object;
}

// Null until a V record has supplied a firmware version.
json DockSession::firmware() const {
    if (firmwareVersion.empty()) return nullptr;
    json object = json::object();
    object["installed"] = {{"version", firmwareVersion}, {"installedAt", nullptr}};
    object["bootloader"] = textOrNull(bootloaderVersion);
    object["available"] = nullptr;
    object["history"] = json::array();
    object["update"] = {{"state", "idle"}, {"percent", 0}};
    return object;
}

// Returns the first link that matches, or 0 when none does.
int DockSession::physicalPortFor(int hub, int hubPort) const {
    for (const auto& link : board.links) {
        if (link.hub == hub && link.hubPort == hubPort) return link.dockPort;
    }
    return 0;
}

// The devices replace the old set entirely. The warning about a missing board map is given at most
// once, and only after the dock has named itself.
void DockSession::setUsbDevices(std::map<std::pair<int, int>, nlohmann::json> devices) {
    usbDevices.clear();
    for (auto& [key, device] : devices) {
        usbDevices.emplace(std::pair<int32_t, int32_t>(key.first, key.second), std::move(device));
    }
    if (!usbDevices.empty() && board.links.empty() && named && !boardMapWarned) {
        boardMapWarned = true;
        log::warn("Dock " + id +
                  ": no board map, so devices on the USB tree can't be matched to ports; the dock "
                  "didn't answer 'bd'");
    }
}

}  // namespace tavrel
