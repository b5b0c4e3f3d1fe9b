/*
 * Converts device details, with their battery, storage and identifier parts, between structs and
 * JSON. Writing emits every key, with null for empty text and absent values, through one helper
 * per kind of member. Reading goes key by key, and a missing or null key leaves the member as it
 * was. Text of the wrong type is ignored, while a flag or number of the wrong type throws a JSON
 * type_error. A nested object is read into a fresh part that replaces the old one.
 */
#include "devices/DeviceDetails.h"

#include <utility>

#include "core/Truncate.h"

namespace tavrel::devices {

namespace {

using json = nlohmann::json;

// Each kind of member is converted by its own rule, never by the library's
// integer mapping, so the JSON is the same whatever int64_t is on this platform.
json text(const std::string& value) { return value.empty() ? json(nullptr) : json(value); }

json flag(const std::optional<bool>& value) {
    return value ? json(static_cast<json::boolean_t>(*value)) : json(nullptr);
}

template <typename Integer>
json integer(const std::optional<Integer>& value) {
    // Converting to number_integer_t gives the signed JSON number kind, whatever the member's own
    // integer type is.
    return value ? json(static_cast<json::number_integer_t>(*value)) : json(nullptr);
}

json real(const std::optional<double>& value) {
    return value ? json(static_cast<json::number_float_t>(*value)) : json(nullptr);
}

template <typename Part>
json part(const std::optional<Part>& value) {
    // The part's own to_json, found by argument-dependent lookup, builds the nested object.
    return value ? json(*value) : json(nullptr);
}

// The value under key, or null when the key is missing or null.
const json* supplied(const json& j, const char* key) {
    // The pointer points into j, so it is only usable while j is alive and unchanged.
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

[[noreturn]] void typeError(const char* expected, const json& value) {
    // The message follows the library's "type must be ..., but is ..." wording and points at the
    // offending value.
    throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + value.type_name(),
                                   &value);
}

void readText(const json& j, const char* key, std::string& member) {
    const json* value = supplied(j, key);
    // A value that is present but not a string is ignored, unlike flags and numbers, which throw.
    if (value && value->is_string()) member = value->get<std::string>();
}

void readFlag(const json& j, const char* key, std::optional<bool>& member) {
    const json* value = supplied(j, key);
    if (!value) return;
    // A present value that is not a boolean throws, and the member keeps its old value.
    if (!value->is_boolean()) typeError("boolean", *value);
    member = value->get<bool>();
}

// Chooses whether readInteger takes true and false as 1 and 0 or throws a type_error for them.
enum class Booleans { Accepted, Refused };

// Floating-point values are truncated toward zero. A value that does not fit the
// member (or is not finite) leaves it unchanged: wrapped, it would read as another
// number, 2^63 bytes as a negative size.
template <typename Integer>
void readInteger(const json& j, const char* key, std::optional<Integer>& member, Booleans booleans) {
    const json* value = supplied(j, key);
    if (!value) return;
    switch (value->type()) {
    case json::value_t::number_integer:
        // in_range compares across signedness without converting first, so -1 for an unsigned
        // Integer is dropped and the member keeps its value.
        if (std::in_range<Integer>(value->get<json::number_integer_t>()))
            member = static_cast<Integer>(value->get<json::number_integer_t>());
        return;
    case json::value_t::number_unsigned:
        if (std::in_range<Integer>(value->get<json::number_unsigned_t>()))
            member = static_cast<Integer>(value->get<json::number_unsigned_t>());
        return;
    case json::value_t::number_float:
        // truncated gives nothing for NaN, infinities and values out of range; 2.9 becomes 2 and
        // -2.9 becomes -2.
        if (auto whole = truncated<Integer>(value->get<json::number_float_t>())) member = *whole;
        return;
    case json::value_t::boolean:
        if (booleans == Booleans::Refused) typeError("number", *value);
        // Only reached with Booleans::Accepted: true stores 1 and false stores 0.
        member = value->get<bool>() ? 1 : 0;
        return;
    // Strings, arrays, objects and every other non-number kind throw.
    default: typeError("number", *value);
    }
}

void readReal(const json& j, const char* key, std::optional<double>& member) {
    const json* value = supplied(j, key);
    if (!value) return;
    // is_number is false for booleans, so unlike readInteger this reader always rejects true and
    // false.
    if (!value->is_number()) typeError("number", *value);
    switch (value->type()) {
    case json::value_t::number_integer: member = static_cast<double>(value->get<json::number_integer_t>()); return;
    // Integers beyond 2^53 may lose precision: 2^53 + 1 becomes 2^53.
    case json::value_t::number_unsigned: member = static_cast<double>(value->get<json::number_unsigned_t>()); return;
    default: member = value->get<json::number_float_t>();
    }
}

// A nested object replaces the part whole; anything else leaves it alone.
template <typename Part>
void readPart(const json& j, const char* key, std::optional<Part>& member) {
    const json* value = supplied(j, key);
    if (!value || !value->is_object()) return;
    // The part is built fresh instead of merged into the old one, so keys the new object lacks do
    // not survive. A throw from from_json leaves the member untouched.
    Part fresh;
    from_json(*value, fresh);
    member = std::move(fresh);
}

}  // namespace

const char* probeStateName(ProbeState state) {
    switch (state) {
    case ProbeState::Ok: return "ok";
    case ProbeState::Untrusted: return "untrusted";
    case ProbeState::Locked: return "locked";
    case ProbeState::Busy: return "busy";
    case ProbeState::Unavailable: return "unavailable";
    // Any other value, Unsupported included, is named "unsupported".
    default: return "unsupported";
    }
}

ProbeState probeStateFromName(const std::string& name) {
    if (name == "ok") return ProbeState::Ok;
    if (name == "untrusted") return ProbeState::Untrusted;
    if (name == "locked") return ProbeState::Locked;
    if (name == "busy") return ProbeState::Busy;
    if (name == "unavailable") return ProbeState::Unavailable;
    // Any unknown name, the empty text included, reads as Unsupported instead of failing.
    return ProbeState::Unsupported;
}

// True only when all five identifier texts are empty.
bool Identifiers::empty() const {
    return imei.empty() && imei2.empty() && wifiMac.empty() && bluetoothMac.empty() && ethernetMac.empty();
}

// Only the battery and four texts count; platform, detail, storage, identifiers and the flags do
// not.
bool DeviceDetails::hasAnything() const {
    return battery.has_value() || !name.empty() || !model.empty() || !osVersion.empty() || !serialNumber.empty();
}

void to_json(nlohmann::json& j, const Battery& battery) {
    // Every key is present in the output, with null for an absent value, so readers always see the
    // same set of keys.
    j = json{
        {"percent", integer(battery.percent)},
        {"charging", flag(battery.charging)},
        {"fullyCharged", flag(battery.fullyCharged)},
        {"externalPower", flag(battery.externalPower)},
        {"cycleCount", integer(battery.cycleCount)},
        {"healthPercent", real(battery.healthPercent)},
        {"capacityMah", real(battery.capacityMah)},
        {"designCapacityMah", real(battery.designCapacityMah)},
        {"temperatureC", real(battery.temperatureC)},
        {"voltageV", real(battery.voltageV)},
        {"currentA", real(battery.currentA)},
        {"chargerWatts", real(battery.chargerWatts)},
        {"minutesToFull", integer(battery.minutesToFull)},
        {"chargeTargetCurrentA", real(battery.chargeTargetCurrentA)},
        {"chargeTargetVoltageV", real(battery.chargeTargetVoltageV)},
        {"notChargingReason", integer(battery.notChargingReason)},
        {"slowChargingReason", integer(battery.slowChargingReason)},
        {"thermallyLimitedSeconds", integer(battery.thermallyLimitedSeconds)},
        {"cellDisconnectCount", integer(battery.cellDisconnectCount)},
        {"firstUsed", text(battery.firstUsed)},
    };
}

void to_json(nlohmann::json& j, const Storage& storage) {
    j = json{
        {"capacityBytes", integer(storage.capacityBytes)},
        {"availableBytes", integer(storage.availableBytes)},
    };
}

void to_json(nlohmann::json& j, const Identifiers& identifiers) {
    j = json{
        {"imei", text(identifiers.imei)},
        {"imei2", text(identifiers.imei2)},
        {"wifiMac", text(identifiers.wifiMac)},
        {"bluetoothMac", text(identifiers.bluetoothMac)},
        {"ethernetMac", text(identifiers.ethernetMac)},
    };
}

void to_json(nlohmann::json& j, const DeviceDetails& details) {
    // state always comes out as one of the six names and is never null; empty texts and absent
    // parts become null.
    j = json{
        {"platform", text(details.platform)},
        {"state", probeStateName(details.state)},
        {"detail", text(details.detail)},
        {"name", text(details.name)},
        {"model", text(details.model)},
        {"modelNumber", text(details.modelNumber)},
        {"osName", text(details.osName)},
        {"osVersion", text(details.osVersion)},
        {"build", text(details.build)},
        {"serialNumber", text(details.serialNumber)},
        {"battery", part(details.battery)},
        {"storage", part(details.storage)},
        {"identifiers", part(details.identifiers)},
        {"activationState", text(details.activationState)},
        {"passcodeSet", flag(details.passcodeSet)},
        {"appInstallProhibited", flag(details.appInstallProhibited)},
        {"appDeleteProhibited", flag(details.appDeleteProhibited)},
        {"timeZone", text(details.timeZone)},
        {"clockOffsetSeconds", integer(details.clockOffsetSeconds)},
    };
}

void from_json(const nlohmann::json& j, Battery& battery) {
    // A non-object leaves the battery unchanged, and so does each missing key, so reading merges
    // into the values already there.
    if (!j.is_object()) return;
    readInteger(j, "percent", battery.percent, Booleans::Accepted);
    readFlag(j, "charging", battery.charging);
    readFlag(j, "fullyCharged", battery.fullyCharged);
    readFlag(j, "externalPower", battery.externalPower);
    readInteger(j, "cycleCount", battery.cycleCount, Booleans::Accepted);
    readReal(j, "healthPercent", battery.healthPercent);
    readReal(j, "capacityMah", battery.capacityMah);
    readReal(j, "designCapacityMah", battery.designCapacityMah);
    readReal(j, "temperatureC", battery.temperatureC);
    readReal(j, "voltageV", battery.voltageV);
    readReal(j, "currentA", battery.currentA);
    readReal(j, "chargerWatts", battery.chargerWatts);
    readInteger(j, "minutesToFull", battery.minutesToFull, Booleans::Accepted);
    readReal(j, "chargeTargetCurrentA", battery.chargeTargetCurrentA);
    readReal(j, "chargeTargetVoltageV", battery.chargeTargetVoltageV);
    readInteger(j, "notChargingReason", battery.notChargingReason, Booleans::Accepted);
    readInteger(j, "slowChargingReason", battery.slowChargingReason, Booleans::Accepted);
    readInteger(j, "thermallyLimitedSeconds", battery.thermallyLimitedSeconds, Booleans::Accepted);
    readInteger(j, "cellDisconnectCount", battery.cellDisconnectCount, Booleans::Accepted);
    readText(j, "firstUsed", battery.firstUsed);
}

void from_json(const nlohmann::json& j, Storage& storage) {
    if (!j.is_object()) return;
    // Byte counts reject booleans by throwing, while the battery's counters take true as 1.
    readInteger(j, "capacityBytes", storage.capacityBytes, Booleans::Refused);
    readInteger(j, "availableBytes", storage.availableBytes, Booleans::Refused);
}

void from_json(const nlohmann::json& j, Identifiers& identifiers) {
    if (!j.is_object()) return;
    readText(j, "imei", identifiers.imei);
    readText(j, "imei2", identifiers.imei2);
    readText(j, "wifiMac", identifiers.wifiMac);
    readText(j, "bluetoothMac", identifiers.bluetoothMac);
    readText(j, "ethernetMac", identifiers.ethernetMac);
}

void from_json(const nlohmann::json& j, DeviceDetails& details) {
    if (!j.is_object()) return;
    readText(j, "platform", details.platform);
    // A state that is not a string is ignored; an unknown string becomes Unsupported.
    if (const json* state = supplied(j, "state"); state && state->is_string()) {
        details.state = probeStateFromName(state->get<std::string>());
    }
    readText(j, "detail", details.detail);
    readText(j, "name", details.name);
    readText(j, "model", details.model);
    readText(j, "modelNumber", details.modelNumber);
    readText(j, "osName", details.osName);
    readText(j, "osVersion", details.osVersion);
    readText(j, "build", details.build);
    readText(j, "serialNumber", details.serialNumber);
    // Each part is replaced only by a nested object; a scalar under these keys leaves the part as
    // it was.
    readPart(j, "battery", details.battery);
    readPart(j, "storage", details.storage);
    readPart(j, "identifiers", details.identifiers);
    readText(j, "activationState", details.activationState);
    readFlag(j, "passcodeSet", details.passcodeSet);
    readFlag(j, "appInstallProhibited", details.appInstallProhibited);
    readFlag(j, "appDeleteProhibited", details.appDeleteProhibited);
    readText(j, "timeZone", details.timeZone);
    // The clock offset takes booleans as 1 and 0, like the battery's counters.
    readInteger(j, "clockOffsetSeconds", details.clockOffsetSeconds, Booleans::Accepted);
}

}  // namespace tavrel::devices
