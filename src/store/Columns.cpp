/*
 * Turns members of the JSON a dock publishes into typed column values without throwing. Each
 * lookup goes through member, which gives null for a non-object or a missing key. Each typed
 * reader turns a wrong type, or a number out of range, into an absent result. The port helpers
 * build on these readers, walking device, details and battery one level at a time. parseTimestamp
 * stands apart: it reads the text fields with sscanf and counts days with daysFromCivil.
 */
#include "store/Columns.h"

#include "core/Truncate.h"

#include <cstdio>

namespace tavrel::store::columns {

using nlohmann::json;

namespace {

const json* member(const json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// Days since 1970-01-01 of a proleptic Gregorian date; years count from March,
// in eras of 400 years.
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Worked example: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
    // 146097 + 135080 - 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> toInt64(const json& number) {
    // is_number_integer also holds for unsigned values, so those are kept out here and
    // range-checked below.
    if (number.is_number_integer() && !number.is_number_unsigned()) return number.get<std::int64_t>();
    if (number.is_number_unsigned()) {
        const auto value = number.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (number.is_number_float()) return truncated<std::int64_t>(number.get<double>());
    return std::nullopt;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseTimestamp(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // All six fields must parse, so a date alone such as "2024-03-01" reads as absent.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) != 6)
        return std::nullopt;
    const std::int64_t seconds =
        daysFromCivil(year, month, day) * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
    // The clock counts nanoseconds: years far from ours (before 1678, after 2262) do not fit.
    constexpr auto kLatest =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
    if (seconds >= kLatest || seconds <= -kLatest) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

std::string stringField(const json& value, const char* key) {
    const json* found = member(value, key);
    return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<double> doubleField(const json& value, const char* key) {
    const json* found = member(value, key);
    if (found == nullptr || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

std::optional<std::int64_t> int64Field(const json& value, const char* key) {
    const json* found = member(value, key);
    return found == nullptr ? std::nullopt : toInt64(*found);
}

int int32Field(const json& value, const char* key, int fallback) {
    const json* found = member(value, key);
    if (found == nullptr) return fallback;
    // Unsigned is taken first because toInt64 rejects values above INT64_MAX, and those still have
    // low bits to keep: 4294967297 reads as 1.
    if (found->is_number_unsigned()) return static_cast<int>(static_cast<std::uint32_t>(found->get<std::uint64_t>()));
    const auto whole = toInt64(*found);
    return whole ? static_cast<int>(static_cast<std::uint32_t>(*whole)) : fallback;
}

std::optional<std::int64_t> milliamps(const json& port) {
    const auto amperes = doubleField(port, "currentA");
    if (!amperes) return std::nullopt;
    // Adding 0.5 before truncating rounds half up: 0.0125 A gives 12.5 + 0.5, so 13 mA.
    return truncated<std::int64_t>(*amperes * 1000.0 + 0.5);
}

std::optional<std::int64_t> batteryPercent(const json& port) {
    const json* device = member(port, "device");
    // Any missing level, or one that is not an object, ends the walk as absent.
    if (device == nullptr) return std::nullopt;
    const json* details = member(*device, "details");
    if (details == nullptr) return std::nullopt;
    const json* battery = member(*details, "battery");
    if (battery == nullptr) return std::nullopt;
    return int64Field(*battery, "percent");
}

std::string deviceName(const json& port) {
    const json* device = member(port, "device");
    return device == nullptr ? std::string() : stringField(*device, "name");
}

}  // namespace tavrel::store::columns
