#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "dock/Cli.h"
#include "dock/DockDevices.h"

namespace tavrel {

// What a dock's stream records and start-up replies say about it: its board
// readings, each port's state and capabilities, its identity, its settings and
// board map, and the attached devices the registry found on its USB tree. Plain
// state on the loop thread; the JSON views (DockViews.h) read it.
class DockState {
public:
    struct PortState {
        char state = '.';
        double currentA = 0.0;
        std::optional<double> energyWh;
        std::optional<int64_t> sessionSeconds;
        std::optional<int64_t> finishedSeconds;
    };

    struct PortCaps {
        std::optional<bool> powerDelivery;
        std::optional<double> maxPowerW;
        std::optional<int32_t> map;
    };

    // A board claiming more ports than this is not believed.
    static constexpr int32_t kMaxPorts = 255;

    // id names the dock in log lines.
    explicit DockState(std::string id);

    // One stream record: B, C, P and V change the state; others are not its business.
    // C and P records for a port the board does not have (1 to kMaxPorts while the
    // board map is not known) are dropped.
    void apply(const cli::StreamRecord& record);

    // The "settings_display" listing, and the display name it gives.
    void setSettings(std::map<std::string, std::string> settings);
    void setDisplayName(std::string name);
    // The setting's value, empty when the dock did not list it.
    std::string setting(const std::string& key) const;
    // Also forgets ports that the new map does not have.
    void setBoard(cli::BoardMap board);
    void setStreamIntervalMs(int64_t interval);
    // The attached devices by (hub, hub port), replaced as a whole.
    void setUsbDevices(attached::DeviceView devices);
    // The link is gone: the live port states and the naming go with it; the rest stays.
    void unlink();

    // The dock port behind a hub port of the board map; 0 when there is none.
    int physicalPortFor(int hub, int hubPort) const;
    // The device shown on each dock port the board map places one on: of several on
    // the same port, the last in (hub, hub port) order.
    std::map<int32_t, const attached::AttachedDevice*> devicesOnPorts() const;

    const std::string& id() const { return id_; }
    bool named() const { return named_; }
    const std::string& model() const { return model_; }
    const std::string& hardwareId() const { return hardwareId_; }
    const std::string& serialNumber() const { return serialNumber_; }
    const std::string& firmwareVersion() const { return firmwareVersion_; }
    const std::string& bootloaderVersion() const { return bootloaderVersion_; }
    const std::string& displayName() const { return displayName_; }
    const std::optional<int64_t>& uptimeSeconds() const { return uptimeSeconds_; }
    const std::optional<double>& busVoltageV() const { return busVoltageV_; }
    const std::optional<double>& busVoltageMinV() const { return busVoltageMinV_; }
    const std::optional<double>& busVoltageMaxV() const { return busVoltageMaxV_; }
    const std::string& busVoltageFlags() const { return busVoltageFlags_; }
    const std::optional<double>& temperatureC() const { return temperatureC_; }
    const std::optional<double>& temperatureMinC() const { return temperatureMinC_; }
    const std::optional<double>& temperatureMaxC() const { return temperatureMaxC_; }
    const std::string& temperatureFlags() const { return temperatureFlags_; }
    bool hostAttached() const { return hostAttached_; }
    const std::map<int32_t, PortState>& portStates() const { return portStates_; }
    const std::map<int32_t, PortCaps>& portCaps() const { return portCaps_; }
    const cli::BoardMap& board() const { return board_; }
    const std::map<std::string, std::string>& settings() const { return settings_; }
    int64_t streamIntervalMs() const { return streamIntervalMs_; }
    const attached::DeviceView& usbDevices() const { return usbDevices_; }
    bool boardMapWarned() const { return boardMapWarned_; }

private:
    // The port of a C or P record, when the board has it.
    std::optional<int32_t> boardPort(const cli::StreamRecord& record);

    std::string id_;
    // A record for a port the board does not have was logged.
    bool strayPortLogged_ = false;
    bool named_ = false;
    bool boardMapWarned_ = false;
    std::string model_;
    std::string hardwareId_;
    std::string serialNumber_;
    std::string firmwareVersion_;
    std::string bootloaderVersion_;
    std::string displayName_;
    std::optional<int64_t> uptimeSeconds_;
    std::optional<double> busVoltageV_;
    std::optional<double> busVoltageMinV_;
    std::optional<double> busVoltageMaxV_;
    std::string busVoltageFlags_;
    std::optional<double> temperatureC_;
    std::optional<double> temperatureMinC_;
    std::optional<double> temperatureMaxC_;
    std::string temperatureFlags_;
    bool hostAttached_ = false;
    std::map<int32_t, PortState> portStates_;
    std::map<int32_t, PortCaps> portCaps_;
    cli::BoardMap board_;
    std::map<std::string, std::string> settings_;
    int64_t streamIntervalMs_ = 1000;
    attached::DeviceView usbDevices_;
};

}  // namespace tavrel
