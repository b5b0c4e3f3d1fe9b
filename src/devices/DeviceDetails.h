#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// What a phone or tablet on a dock port told us about itself, and the device to ask.
// Plain values; an empty text means "not known". The JSON form is shared by the dock
// status, the history store, the MTP sweep child and the prober's change test.
namespace tavrel::devices {

enum class ProbeState : int32_t {
    Ok = 0,
    Untrusted = 1,
    Locked = 2,
    Busy = 3,
    Unavailable = 4,
    Unsupported = 5,  // no probe answered; the state of a new DeviceDetails
};

// "ok", "untrusted", "locked", "busy", "unavailable"; anything else "unsupported".
const char* probeStateName(ProbeState state);
// Exact, case-sensitive match of the names above; any other text gives Unsupported.
ProbeState probeStateFromName(const std::string& name);

struct Battery {
    std::optional<int32_t> percent;
    std::optional<bool> charging;
    std::optional<bool> fullyCharged;
    std::optional<bool> externalPower;
    std::optional<int32_t> cycleCount;
    std::optional<double> healthPercent;
    std::optional<double> capacityMah;
    std::optional<double> designCapacityMah;
    std::optional<double> temperatureC;
    std::optional<double> voltageV;
    std::optional<double> currentA;  // with the sign the device reports
    std::optional<double> chargerWatts;
    std::optional<int64_t> minutesToFull;
    std::optional<double> chargeTargetCurrentA;
    std::optional<double> chargeTargetVoltageV;
    std::optional<int64_t> notChargingReason;   // the device's own code
    std::optional<int64_t> slowChargingReason;  // the device's own code
    std::optional<int64_t> thermallyLimitedSeconds;
    std::optional<int32_t> cellDisconnectCount;
    std::string firstUsed;  // "%Y-%m-%d"

    bool operator==(const Battery&) const = default;
};

struct Storage {
    std::optional<int64_t> capacityBytes;
    std::optional<int64_t> availableBytes;

    bool operator==(const Storage&) const = default;
};

struct Identifiers {
    std::string imei;
    std::string imei2;
    std::string wifiMac;
    std::string bluetoothMac;
    std::string ethernetMac;

    bool empty() const;
    bool operator==(const Identifiers&) const = default;
};

struct DeviceDetails {
    std::string platform;  // "ios" or "android"
    ProbeState state = ProbeState::Unsupported;
    std::string detail;  // for a person, explaining a state other than Ok
    std::string name;
    std::string model;
    std::string modelNumber;
    std::string osName;
    std::string osVersion;
    std::string build;
    std::string serialNumber;
    std::optional<Battery> battery;
    std::optional<Storage> storage;
    std::optional<Identifiers> identifiers;
    std::string activationState;
    std::optional<bool> passcodeSet;
    std::optional<bool> appInstallProhibited;
    std::optional<bool> appDeleteProhibited;
    std::string timeZone;
    std::optional<int64_t> clockOffsetSeconds;  // device clock minus ours

    // Whether the device told anything: a battery, or a name, model, software
    // version or serial number. Platform, storage and identifiers do not count.
    bool hasAnything() const;
    bool operator==(const DeviceDetails&) const = default;
};

// One device on a dock port to ask about. The DockManager fills key to
// interfaceClaimed; the probes write details and may clear probed.
struct ProbeTarget {
    std::string key;  // the USB device's "<bus>-<path>"
    int32_t bus = 0;
    int32_t address = 0;
    std::string vendorId;   // 4 lower-case hex digits
    std::string productId;  // 4 lower-case hex digits
    std::string serialNumber;
    std::string product;
    bool stillImageInterface = false;  // shows a class "06" interface
    bool interfaceClaimed = false;     // another driver holds it
    DeviceDetails details;
    bool probed = true;  // false when a probe put it off for this pass
};

// Every key is always written, null where a text is empty or a part absent.
// from_json changes only what the JSON supplies; a mistyped boolean or number
// raises the JSON library's type error 302.
void to_json(nlohmann::json& j, const Battery& battery);
void to_json(nlohmann::json& j, const Storage& storage);
void to_json(nlohmann::json& j, const Identifiers& identifiers);
void to_json(nlohmann::json& j, const DeviceDetails& details);
void from_json(const nlohmann::json& j, Battery& battery);
void from_json(const nlohmann::json& j, Storage& storage);
void from_json(const nlohmann::json& j, Identifiers& identifiers);
void from_json(const nlohmann::json& j, DeviceDetails& details);

}  // namespace tavrel::devices
