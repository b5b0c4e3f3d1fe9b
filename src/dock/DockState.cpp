/*
 * Keeps a dock's latest known state from its stream records, its settings listing, its board map
 * and the USB device view. apply dispatches on the record type: B replaces the board readings, C
 * merges port capabilities, P replaces a port's state and V sets the identity; other types are
 * ignored. C and P port numbers pass through boardPort, which admits only 1 to the board's port
 * count. setBoard prunes entries above a new map's count, and unlink clears port states and
 * named_, so the next V record logs the identity again.
 */
#include "dock/DockState.h"

#include "core/Log.h"
#include "core/Text.h"

namespace tavrel {

namespace {

using text::low32;

// An empty value stays empty; a present one is widened to int64_t.
std::optional<int64_t> asInt64(std::optional<long> value) {
    if (!value) return std::nullopt;
    return static_cast<int64_t>(*value);
}

}  // namespace

DockState::DockState(std::string id) : id_(std::move(id)) {}

void DockState::apply(const cli::StreamRecord& record) {
    switch (record.type) {
    // Every reading is replaced, so a field the record lacks clears the old value.
    case 'B':
        uptimeSeconds_ = asInt64(record.integer("uptime"));
        busVoltageV_ = record.number("v5");
        busVoltageMinV_ = record.number("v5min");
        busVoltageMaxV_ = record.number("v5max");
        busVoltageFlags_ = record.text("v5flags");
        temperatureC_ = record.number("t");
        temperatureMinC_ = record.number("tmin");
        temperatureMaxC_ = record.number("tmax");
        temperatureFlags_ = record.text("tflags");
        hostAttached_ = record.text("host") == "1";
        break;
    case 'C': {
        const auto port = boardPort(record);
        if (!port) break;
        PortCaps& caps = portCaps_[*port];
        // Only the fields present overwrite, so a C record carrying just maxw keeps an earlier pd.
        if (record.fields.count("pd")) caps.powerDelivery = record.text("pd") != "0";
        if (auto watts = record.number("maxw")) caps.maxPowerW = *watts;
        if (auto map = record.integer("map")) caps.map = low32(*map);
        break;
    }
    case 'P': {
        const auto port = boardPort(record);
        if (!port) break;
        PortState& state = portStates_[*port];
        const std::string st = record.text("st");
        // A missing st gives '.' (shown as empty), and ma is in milliamps: 1500 gives 1.5 A.
        state.state = st.empty() ? '.' : st[0];
        const auto milliamps = record.number("ma");
        state.currentA = milliamps ? *milliamps / 1000.0 : 0.0;
        state.energyWh = record.number("wh");
        state.sessionSeconds = asInt64(record.integer("tatt"));
        state.finishedSeconds = asInt64(record.integer("tful"));
        break;
    }
    case 'V':
        model_ = record.text("model");
        hardwareId_ = record.text("hwid");
        serialNumber_ = record.text("sn");
        firmwareVersion_ = record.text("fw");
        bootloaderVersion_ = record.text("boot");
        // named_ is false at first and again after unlink, so the identity is logged once per
        // link.
        if (!named_) {
            log::info("Dock " + text::printable(id_) + ": " + text::printable(model_) + " firmware " +
                      text::printable(firmwareVersion_) + " serial " + text::printable(serialNumber_) + ", " +
                      text::printable(record.text("ports")) + " ports");
            named_ = true;
        }
        break;
    default:  // 'E': accepted, nothing to keep; 'T' belongs to the event log
        break;
    }
}

// With an 8-port board, port 9 is rejected. With no board map yet (ports 0), ports up to 255 are
// accepted. The rejection is logged at most once per DockState, and only when logging is verbose.
std::optional<int32_t> DockState::boardPort(const cli::StreamRecord& record) {
    const auto port = cli::toLong(record.subject);
    if (!port) return std::nullopt;
    // A garbled record would otherwise add a port for good, to every status sent.
    const int32_t last = board_.ports > 0 ? board_.ports : kMaxPorts;
    if (*port >= 1 && *port <= last) return static_cast<int32_t>(*port);
    if (!strayPortLogged_ && log::verbose()) {
        strayPortLogged_ = true;
        log::debug("Dock " + text::printable(id_) + ": ignoring records for port " + std::to_string(*port) +
                   ", which the board does not have (" + std::to_string(last) + " ports)");
    }
    return std::nullopt;
}

void DockState::setSettings(std::map<std::string, std::string> settings) {
    settings_ = std::move(settings);
    // local_name is used unless it is empty or "local"; then product_name is used, even if that is
    // empty.
    displayName_ = setting("local_name");
    if (displayName_.empty() || displayName_ == "local") displayName_ = setting("product_name");
}

void DockState::setDisplayName(std::string name) { displayName_ = std::move(name); }

std::string DockState::setting(const std::string& key) const {
    auto it = settings_.find(key);
    return it == settings_.end() ? std::string() : it->second;
}

void DockState::setBoard(cli::BoardMap board) {
    board_ = std::move(board);
    // A map that reports no ports leaves the existing port entries alone.
    if (board_.ports <= 0) return;
    std::erase_if(portStates_, [&](const auto& entry) { return entry.first > board_.ports; });
    std::erase_if(portCaps_, [&](const auto& entry) { return entry.first > board_.ports; });
}

void DockState::setStreamIntervalMs(int64_t interval) { streamIntervalMs_ = interval; }

void DockState::setUsbDevices(attached::DeviceView devices) {
    usbDevices_ = std::move(devices);
    // Warned at most once per DockState, and only when devices are present, the board map has no
    // links and the dock has named itself.
    if (!usbDevices_.empty() && board_.links.empty() && named_ && !boardMapWarned_) {
        boardMapWarned_ = true;
        log::warn("Dock " + text::printable(id_) +
                  ": no board map, so devices on the USB tree can't be matched to ports; the dock "
                  "didn't answer 'bd'");
    }
}

// Capabilities, settings, board map and devices stay; only live port states and the naming flag
// go.
void DockState::unlink() {
    portStates_.clear();
    named_ = false;
}

int DockState::physicalPortFor(int hub, int hubPort) const {
    for (const auto& link : board_.links) {
        if (link.hub == hub && link.hubPort == hubPort) return link.dockPort;
    }
    return 0;
}

// The pointers refer to elements of usbDevices_, so they should not be kept past the next
// setUsbDevices. A later device on the same port replaces an earlier one, and devices with no
// matching link are left out.
std::map<int32_t, const attached::AttachedDevice*> DockState::devicesOnPorts() const {
    std::map<int32_t, const attached::AttachedDevice*> placed;
    for (const auto& [key, device] : usbDevices_) {
        const int physical = physicalPortFor(key.first, key.second);
        if (physical >= 1) placed[physical] = &device;
    }
    return placed;
}

}  // namespace tavrel
