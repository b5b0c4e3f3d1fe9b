#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the recording side hands the history: a dock, one of its events, its status.
// The store adds the dock id and the time, samples the status and writes the rest
// as it is.
namespace tavrel::store {

struct DockRecord {
    std::string serialNumber;  // "" is NULL
    std::string model;         // "" is NULL
    std::string name;          // the name configured on the dock; "" is NULL
};

struct EventRecord {
    // The dock's time of the event; the time of recording when unknown.
    std::optional<std::chrono::system_clock::time_point> at;
    std::string type;
    std::int32_t port = 0;
    std::optional<std::int64_t> sinceBootSeconds;
};

struct PortReading {
    std::int32_t port = 0;
    std::string state;  // "" is NULL
    std::optional<double> currentA;
    std::optional<double> energyWh;
    // The attached device's.
    std::optional<std::int64_t> batteryPercent;
    std::string deviceName;  // "" is NULL
};

struct StatusRecord {
    std::optional<double> temperatureC;
    std::optional<double> busVoltageV;
    bool hostAttached = false;
    std::vector<PortReading> ports;
};

}  // namespace tavrel::store
