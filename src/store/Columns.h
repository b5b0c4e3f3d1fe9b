#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// How the JSON the docks publish turns into column values. No state, no log, no
// exceptions: anything that does not fit reads as absent.
namespace tavrel::store::columns {

// "YYYY-MM-DDTHH:MM:SS..." as a UTC time of whole seconds; what follows the
// seconds is ignored and out-of-range fields carry over (month 13 is January).
std::optional<std::chrono::system_clock::time_point> parseTimestamp(const std::string& text);

// The member's text when value is an object holding a string there, else "".
std::string stringField(const nlohmann::json& value, const char* key);

// The member as a double when it is a number.
std::optional<double> doubleField(const nlohmann::json& value, const char* key);

// The member as a 64-bit integer when it is a number; a fraction is truncated
// toward zero, and a value beyond the 64-bit range reads as absent.
std::optional<std::int64_t> int64Field(const nlohmann::json& value, const char* key);

// The member as a 32-bit integer (its low 32 bits), or fallback.
int int32Field(const nlohmann::json& value, const char* key, int fallback);

// "currentA" in milliamperes, rounded half up; absent unless it fits 64 bits.
std::optional<std::int64_t> milliamps(const nlohmann::json& port);

// The attached device's battery level from its details.
std::optional<std::int64_t> batteryPercent(const nlohmann::json& port);

// The attached device's name, "" when none.
std::string deviceName(const nlohmann::json& port);

}  // namespace tavrel::store::columns
