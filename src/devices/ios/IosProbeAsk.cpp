/*
 * Runs only inside a "--ios-probe" child and fills each Apple target's DeviceDetails through the
 * loaded libraries. askOne opens the device by UDID and does the lockdown handshake; a failure
 * there ends with a state that says why. It then reads four lockdown domains through one client
 * and frees that client. After that it asks the diagnostics relay, when bound, for the
 * AppleSmartBattery registry and merges it into the battery already read. Reader wraps the plist
 * getters with node-type checks so that a missing or mistyped item reads as nothing. Every path
 * writes target.details before returning.
 */
#include "devices/ios/IosProbe.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "devices/TextLimit.h"
#include "core/Truncate.h"
#include "devices/ios/IosProbeLibrary.h"
#include "core/Product.h"

// Asking one device through the loaded libraries: what a child in the "--ios-probe"
// mode runs, and nothing in the service itself.
namespace tavrel::devices {

namespace {

// Lockdown handshake codes for a device that has not trusted this computer
// (pairing refused, pending, missing or invalid host id or pair record).
bool untrustedCode(int code) {
    // Any other code, kLockedCode included, gives false, and askOne then tests it separately.
    switch (code) {
    case -36:
    case -31:
    case -29:
    case -21:
    case -20:
    case -19:
    case -18: return true;
    default: return false;
    }
}

// Tested in askOne only after untrustedCode has said no. A code that is in neither set is shown
// with its number.
constexpr int kLockedCode = -17;

// Seconds from 1970-01-01 to 2001-01-01, the device's epoch for dates.
constexpr uint64_t kAppleEpoch = 978307200;

// A 24-character serial without a dash is the newer UDID written without it.
std::string udidOf(const std::string& serial) {
    // Example: "0000811000AB12CD34EF5678" (24 characters) becomes "00008110-00AB12CD34EF5678". A
    // serial of any other length, or one that already has a dash, is returned unchanged.
    if (serial.size() == 24 && serial.find('-') == std::string::npos) {
        return serial.substr(0, 8) + "-" + serial.substr(8);
    }
    return serial;
}

std::string dateOfFirstUse(uint64_t seconds) {
    // Adding the epoch must not pass INT64_MAX, so larger readings give an empty date instead of
    // wrapping.
    if (seconds > static_cast<uint64_t>(INT64_MAX) - kAppleEpoch) return {};
    const time_t when = static_cast<time_t>(seconds + kAppleEpoch);
    std::tm parts{};
    // A time gmtime_r cannot represent also gives an empty date.
    if (!gmtime_r(&when, &parts)) return {};
    // "YYYY-MM-DD" is 10 characters plus the terminator. A year longer than four digits does not
    // fit, so strftime returns 0. Example: 0 seconds gives "2001-01-01".
    char text[11];
    if (std::strftime(text, sizeof text, "%Y-%m-%d", &parts) == 0) return {};
    return text;
}

// The five readings of a dictionary item; a missing key or a node of another type
// gives nothing.
class Reader {
public:
    // Holds a reference to the library, so a Reader must not outlive it. askOne creates one per
    // device.
    explicit Reader(const IosProbe::Library& library) : lib(library) {}

    std::string text(void* dictionary, const char* key) const { return IosProbe::plistString(lib, dictionary, key); }

    // A uint node also counts as a flag: any nonzero value, for example 2, reads as true.
    std::optional<bool> flag(void* dictionary, const char* key) const {
        void* node = item(dictionary, key);
        if (!node) return std::nullopt;
        const int type = lib.plist_get_node_type(node);
        if (type == lib.boolType) {
            uint8_t value = 0;
            lib.plist_get_bool_val(node, &value);
            return value != 0;
        }
        if (type == lib.uintType) {
            uint64_t value = 0;
            lib.plist_get_uint_val(node, &value);
            return value != 0;
        }
        return std::nullopt;
    }

    // Only uint nodes count here; a real or bool item gives nothing.
    std::optional<uint64_t> count(void* dictionary, const char* key) const {
        void* node = item(dictionary, key);
        if (!node || lib.plist_get_node_type(node) != lib.uintType) return std::nullopt;
        uint64_t value = 0;
        lib.plist_get_uint_val(node, &value);
        return value;
    }

    // Accepts either a real or a uint node and returns both as double.
    std::optional<double> number(void* dictionary, const char* key) const {
        void* node = item(dictionary, key);
        if (!node) return std::nullopt;
        const int type = lib.plist_get_node_type(node);
        if (type == lib.realType) return real(node);
        if (type == lib.uintType) {
            uint64_t value = 0;
            lib.plist_get_uint_val(node, &value);
            return static_cast<double>(value);
        }
        return std::nullopt;
    }

    // Integers the device means as signed come as unsigned nodes: take the 64 bits
    // as two's complement.
    std::optional<double> signedNumber(void* dictionary, const char* key) const {
        void* node = item(dictionary, key);
        if (!node) return std::nullopt;
        const int type = lib.plist_get_node_type(node);
        if (type == lib.uintType) {
            uint64_t value = 0;
            lib.plist_get_uint_val(node, &value);
            // Example: a stored 2^64 - 10 reads as -10, and a Temperature of -10 later becomes
            // -0.1 after scaling.
            return static_cast<double>(static_cast<int64_t>(value));
        }
        if (type == lib.realType) return real(node);
        return std::nullopt;
    }

    // A null dictionary gives null, so reading inside a sub-dictionary that is absent gives
    // nothing rather than calling the library.
    void* item(void* dictionary, const char* key) const {
        return dictionary ? lib.plist_dict_get_item(dictionary, key) : nullptr;
    }

private:
    double real(void* node) const {
        double value = 0;
        lib.plist_get_real_val(node, &value);
        return value;
    }

    const IosProbe::Library& lib;
};

// A count's low 32 bits, the way the device sends them; nothing when those are
// beyond the field's range (0xFFFFFFFF is no battery level and no cycle count).
std::optional<int32_t> low32(std::optional<uint64_t> value, uint32_t most = INT32_MAX) {
    // Example: 0x100000032 keeps its low 32 bits, 50. With most = kFullPercent, a reading of 101
    // gives nothing.
    if (!value) return std::nullopt;
    const uint32_t low = static_cast<uint32_t>(*value);
    if (low > most) return std::nullopt;
    return static_cast<int32_t>(low);
}

// The upper bound for battery percentages, used for both the lockdown and the registry readings.
constexpr uint32_t kFullPercent = 100;

// A byte count beyond the signed 64-bit range is a bad reading, not a negative size.
std::optional<int64_t> byteCount(std::optional<uint64_t> value) {
    if (!value || *value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*value);
}

// Example: a Voltage of 4350 divided by 1000 gives 4.35.
std::optional<double> scaled(std::optional<double> value, double divisor) {
    if (!value) return std::nullopt;
    return *value / divisor;
}

std::optional<int64_t> whole(std::optional<double> value) {
    if (!value) return std::nullopt;
    return truncated<int64_t>(*value);
}

// Text fields are always assigned, and become empty when missing. Flags and numbers stay unset
// when missing.
void readDefaultDomain(const Reader& read, void* values, DeviceDetails& details) {
    details.name = read.text(values, "DeviceName");
    details.model = read.text(values, "ProductType");
    details.modelNumber = read.text(values, "ModelNumber");
    details.osName = read.text(values, "ProductName");
    details.osVersion = read.text(values, "ProductVersion");
    details.serialNumber = read.text(values, "SerialNumber");
    details.activationState = read.text(values, "ActivationState");
    details.passcodeSet = read.flag(values, "PasswordProtected");
    details.timeZone = read.text(values, "TimeZone");
    if (auto deviceTime = read.number(values, "TimeIntervalSince1970")) {
        // The device clock minus the local clock, truncated. Example: a device 5.9 s ahead gives
        // 5, and a negative result means the device is behind.
        details.clockOffsetSeconds = truncated<int64_t>(*deviceTime - static_cast<double>(std::time(nullptr)));
    }
    Identifiers ids;
    ids.imei = read.text(values, "InternationalMobileEquipmentIdentity");
    ids.imei2 = read.text(values, "InternationalMobileEquipmentIdentity2");
    ids.wifiMac = read.text(values, "WiFiAddress");
    ids.bluetoothMac = read.text(values, "BluetoothAddress");
    ids.ethernetMac = read.text(values, "EthernetAddress");
    if (!ids.empty()) details.identifiers = std::move(ids);
}

// Merges the registry into a battery that the lockdown domain may already have filled. Percent,
// charging and fullyCharged keep the lockdown value when it is present. The other fields are
// overwritten whenever the registry has them.
void readRegistry(const Reader& read, void* registry, Battery& battery) {
    if (!battery.percent) battery.percent = low32(read.count(registry, "CurrentCapacity"), kFullPercent);
    if (auto v = low32(read.count(registry, "CycleCount"))) battery.cycleCount = v;
    if (auto v = read.number(registry, "AbsoluteCapacity")) battery.capacityMah = v;
    if (auto v = read.number(registry, "DesignCapacity")) battery.designCapacityMah = v;
    if (auto v = low32(read.count(registry, "BatteryCellDisconnectCount"))) battery.cellDisconnectCount = v;
    if (auto v = read.number(registry, "MaxCapacity")) battery.healthPercent = v;
    // Used only when MaxCapacity is absent and the design capacity is above zero, which also rules
    // out dividing by zero. Example: nominal 2800 and design 3200 give 87.5.
    if (auto nominal = read.number(registry, "NominalChargeCapacity");
        nominal && !battery.healthPercent && battery.designCapacityMah && *battery.designCapacityMah > 0) {
        battery.healthPercent = *nominal / *battery.designCapacityMah * 100;
    }
    // The value is divided by 100, so a reading of 3050 becomes 30.5.
    if (auto v = scaled(read.signedNumber(registry, "Temperature"), 100)) battery.temperatureC = v;
    if (auto v = scaled(read.number(registry, "Voltage"), 1000)) battery.voltageV = v;
    // InstantAmperage is preferred; Amperage is read only when it is absent.
    auto amperage = read.signedNumber(registry, "InstantAmperage");
    if (!amperage) amperage = read.signedNumber(registry, "Amperage");
    if (auto v = scaled(amperage, 1000)) battery.currentA = v;
    if (void* adapter = read.item(registry, "AdapterDetails")) {
        if (auto v = read.number(adapter, "Watts")) battery.chargerWatts = v;
    }
    if (void* charger = read.item(registry, "ChargerData")) {
        if (auto v = scaled(read.signedNumber(charger, "ChargingCurrent"), 1000)) battery.chargeTargetCurrentA = v;
        if (auto v = scaled(read.number(charger, "ChargingVoltage"), 1000)) battery.chargeTargetVoltageV = v;
        if (auto v = whole(read.signedNumber(charger, "NotChargingReason"))) battery.notChargingReason = v;
        if (auto v = whole(read.signedNumber(charger, "SlowChargingReason"))) battery.slowChargingReason = v;
        if (auto v = whole(read.signedNumber(charger, "TimeChargingThermallyLimited"))) {
            battery.thermallyLimitedSeconds = v;
        }
    }
    if (void* data = read.item(registry, "BatteryData")) {
        if (auto v = read.count(data, "DateOfFirstUse")) battery.firstUsed = dateOfFirstUse(*v);
    }
    if (!battery.charging) battery.charging = read.flag(registry, "IsCharging");
    if (!battery.fullyCharged) battery.fullyCharged = read.flag(registry, "FullyCharged");
    // Only 1 to 1439 minutes, under a day, is kept. Example: 90 is kept, while 0 or 1440 leaves
    // the field unset.
    if (auto minutes = read.count(registry, "TimeRemaining"); minutes && *minutes >= 1 && *minutes <= 1439) {
        battery.minutesToFull = static_cast<int64_t>(*minutes);
    }
}

void askOne(const IosProbe::Library& lib, ProbeTarget& target) {
    const Reader read(lib);
    DeviceDetails details;
    details.platform = "ios";

    // The UDID is derived from the USB serial (see udidOf); the device is looked up by it.
    const std::string udid = udidOf(target.serialNumber);
    void* device = nullptr;
    // Without a device handle nothing more is asked.
    if (lib.idevice_new(&device, udid.c_str()) != 0 || !device) {
        details.state = ProbeState::Unavailable;
        details.detail = "no connection to the device; is usbmuxd running?";
        target.details = std::move(details);
        return;
    }

    void* client = nullptr;
    const int handshake = lib.lockdownd_client_new_with_handshake(device, &client, kProductName);
    if (handshake != 0 || !client) {
        if (untrustedCode(handshake)) {
            details.state = ProbeState::Untrusted;
            details.detail = "the device has not trusted this computer";
        } else if (handshake == kLockedCode) {
            details.state = ProbeState::Locked;
            details.detail = "the device must be unlocked first";
        } else {
            details.state = ProbeState::Unavailable;
            details.detail = "lockdown handshake failed (" + std::to_string(handshake) + ")";
        }
        // The device is freed before returning, because no lockdown client exists on this path.
        lib.idevice_free(device);
        target.details = std::move(details);
        return;
    }

    // One domain of lockdown values; a failed query leaves its fields unset.
    auto withDomain = [&](const char* domain, auto&& readValues) {
        void* values = nullptr;
        if (lib.lockdownd_get_value(client, domain, nullptr, &values) == 0 && values) {
            readValues(values);
            lib.plist_free(values);
        }
    };
    withDomain(nullptr, [&](void* values) { readDefaultDomain(read, values, details); });
    withDomain("com.apple.disk_usage", [&](void* values) {
        Storage storage;
        storage.capacityBytes = byteCount(read.count(values, "TotalDiskCapacity"));
        storage.availableBytes = byteCount(read.count(values, "TotalDataAvailable"));
        // Storage is set only when at least one of the two counts is usable.
        if (storage.capacityBytes || storage.availableBytes) details.storage = storage;
    });
    withDomain("com.apple.mobile.restriction", [&](void* values) {
        details.appInstallProhibited = read.flag(values, "ProhibitAppInstall");
        details.appDeleteProhibited = read.flag(values, "ProhibitAppDelete");
    });
    withDomain("com.apple.mobile.battery", [&](void* values) {
        Battery battery;
        // The battery is set whenever this domain answers, even if every field is empty.
        battery.percent = low32(read.count(values, "BatteryCurrentCapacity"), kFullPercent);
        battery.charging = read.flag(values, "BatteryIsCharging");
        battery.fullyCharged = read.flag(values, "FullyCharged");
        battery.externalPower = read.flag(values, "ExternalConnected");
        details.battery = battery;
    });
    // The lockdown client is freed before the relay starts; the relay needs only the device
    // handle.
    lib.lockdownd_client_free(client);

    void* relay = nullptr;
    // The start_service pointer is null unless load bound all four relay functions, so this single
    // check covers the whole relay.
    if (lib.diagnostics_relay_client_start_service &&
        lib.diagnostics_relay_client_start_service(device, &relay, kProductName) == 0 && relay) {
        void* result = nullptr;
        if (lib.diagnostics_relay_query_ioregistry_entry(relay, "AppleSmartBattery", nullptr, &result) == 0 && result) {
            if (void* registry = read.item(result, "IORegistry")) {
                // Starts from the lockdown battery, or from an empty one, so the registry only
                // adds to or corrects it.
                Battery battery = details.battery.value_or(Battery{});
                readRegistry(read, registry, battery);
                details.battery = std::move(battery);
            }
            lib.plist_free(result);
        }
        // Goodbye comes before free and runs even when the registry query failed.
        lib.diagnostics_relay_goodbye(relay);
        lib.diagnostics_relay_client_free(relay);
    }

    lib.idevice_free(device);
    // A device that answered the handshake but gave no readable value is still marked Unavailable.
    details.state = details.hasAnything() ? ProbeState::Ok : ProbeState::Unavailable;
    target.details = std::move(details);
}

}  // namespace

// Copies the string through limitedText, then frees the library's buffer. It uses plist_mem_free
// when that is bound and falls back to std::free otherwise.
std::string IosProbe::plistString(const Library& lib, void* dictionary, const char* key) {
    if (!dictionary) return {};
    void* node = lib.plist_dict_get_item(dictionary, key);
    if (!node || lib.plist_get_node_type(node) != lib.stringType) return {};
    char* value = nullptr;
    lib.plist_get_string_val(node, &value);
    if (!value) return {};
    std::string text = limitedText(value);
    if (lib.plist_mem_free) {
        lib.plist_mem_free(value);
    } else {
        std::free(value);
    }
    return text;
}

// This is an exact string comparison, so only the lowercase "05ac" matches.
bool IosProbe::asks(const ProbeTarget& target) { return target.vendorId == "05ac" && !target.serialNumber.empty(); }

// Targets are asked one after another, and each library call blocks.
void IosProbe::ask(const Library& library, std::vector<ProbeTarget>& targets) {
    if (!library.ok) return;
    for (auto& target : targets) {
        if (asks(target)) askOne(library, target);
    }
}

}  // namespace tavrel::devices
