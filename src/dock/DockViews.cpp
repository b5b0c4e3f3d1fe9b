/*
 * Builds the JSON objects clients read for one dock from its DockState: status, config and
 * firmware. Each view only reads the state. Status joins three maps by port number (port states,
 * capabilities and devices), so a port gets an entry only if it has a state, and its capability
 * and device fields are null when the other maps lack that number. The port word and the config
 * name are separate functions so that the history rows can show the same words.
 */
#include "dock/DockViews.h"

#include "core/Text.h"
#include "dock/DockStates.h"

namespace tavrel::views {

namespace {

using nlohmann::json;

// An absent value becomes JSON null rather than a missing key, so each view keeps the same keys
// whatever the dock has reported so far.
template <typename T>
json orNull(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

using text::textOrNull;

}  // namespace

// 'C' and 'S' both read as charging, and status also counts 'S' as syncing. Any letter not listed,
// including an unset one, reads as "empty".
const char* portStateWord(char state) {
    switch (state) {
    case 'B': return "standby";
    case 'C':
    case 'S': return "charging";
    case 'F': return "charged";
    default: return "empty";
    }
}

// An empty display name falls back to the model, so an unnamed dock still gets a name.
std::string configName(const DockState& state) {
    return state.displayName().empty() ? state.model() : state.displayName();
}

json status(const DockState& state) {
    json environment = json::object();
    environment["temperatureC"] = orNull(state.temperatureC());
    environment["temperatureMinC"] = orNull(state.temperatureMinC());
    environment["temperatureMaxC"] = orNull(state.temperatureMaxC());
    environment["temperatureFlags"] = textOrNull(state.temperatureFlags());
    environment["busVoltageV"] = orNull(state.busVoltageV());
    environment["busVoltageMinV"] = orNull(state.busVoltageMinV());
    environment["busVoltageMaxV"] = orNull(state.busVoltageMaxV());
    environment["busVoltageFlags"] = textOrNull(state.busVoltageFlags());

    const auto& portCaps = state.portCaps();
    const auto devices = state.devicesOnPorts();
    json ports = json::array();
    int syncing = 0;
    // The loop runs over port states, so a port that has capabilities or a device but no state is
    // left out.
    for (const auto& [number, port] : state.portStates()) {
        if (port.state == 'S') ++syncing;
        json object = json::object();
        object["port"] = number;
        object["connector"] = nullptr;
        // Capabilities are optional per port. A port missing from portCaps gets null for both
        // powerDelivery and maxPowerW.
        auto caps = portCaps.find(number);
        object["powerDelivery"] = caps != portCaps.end() ? orNull(caps->second.powerDelivery) : json(nullptr);
        object["maxPowerW"] = caps != portCaps.end() ? orNull(caps->second.maxPowerW) : json(nullptr);
        object["state"] = portStateWord(port.state);
        object["currentA"] = port.currentA;
        object["energyWh"] = orNull(port.energyWh);
        object["sessionSeconds"] = orNull(port.sessionSeconds);
        object["finishedSeconds"] = orNull(port.finishedSeconds);
        auto device = devices.find(number);
        object["device"] = device != devices.end() ? device->second->view : json(nullptr);
        object["fault"] = nullptr;
        ports.push_back(std::move(object));
    }

    json object = json::object();
    object["uptimeSeconds"] = orNull(state.uptimeSeconds());
    object["link"] = {{"online", true}, {"transport", "usb"}, {"detail", "USB serial"}};
    object["syncingPorts"] = syncing;
    object["hostAttached"] = state.hostAttached();
    object["environment"] = std::move(environment);
    object["ports"] = std::move(ports);
    return object;
}

json config(const DockState& state, const std::string& address) {
    // The setting holds one word per port. The word "1" marks that port charge_sync and any other
    // word charge: words "1", "0", "1" give ["charge_sync", "charge", "charge_sync"].
    const std::string modes = state.setting("sync_chrg");
    json portModes = json::array();
    for (const auto& word : cli::splitWords(modes)) {
        portModes.push_back(word == "1" ? "charge_sync" : "charge");
    }
    json portMap = json::array();
    // With capabilities known, each entry is the port's mapped number, else its own number, in
    // portCaps order. Without capabilities, the board's port count is used instead: 4 ports give
    // [1, 2, 3, 4].
    if (!state.portCaps().empty()) {
        for (const auto& [number, caps] : state.portCaps()) portMap.push_back(caps.map ? *caps.map : number);
    } else {
        for (int32_t port = 1; port <= state.board().ports; ++port) portMap.push_back(port);
    }

    json object = json::object();
    object["name"] = configName(state);
    object["transport"] = "usb";
    object["address"] = address;
    // This is integer division: 2500 ms shows as 2 seconds, and anything under 1000 ms shows as 0.
    object["updateIntervalSeconds"] = state.streamIntervalMs() / 1000;
    // This searches the raw setting text, not its words, so any '1' anywhere in it makes the whole
    // dock charge_sync.
    object["portMode"] = modes.find('1') != std::string::npos ? "charge_sync" : "charge";
    object["portModes"] = std::move(portModes);
    object["portMap"] = std::move(portMap);
    return object;
}

json firmware(const DockState& state) {
    if (state.firmwareVersion().empty()) return nullptr;
    json object = json::object();
    object["installed"] = {{"version", state.firmwareVersion()}, {"installedAt", nullptr}};
    object["bootloader"] = textOrNull(state.bootloaderVersion());
    object["available"] = nullptr;
    object["history"] = json::array();
    // The view always shows idle here, whatever the dock is doing.
    object["update"] = {{"state", toWire(FirmwareState::Idle)}, {"percent", 0}};
    return object;
}

}  // namespace tavrel::views
