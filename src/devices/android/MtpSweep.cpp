/*
 * Converts between a ProbeTarget and the sweep's JSON request, and turns libmtp's storage lists
 * and battery levels into Storage and Battery values. requestFor writes the service's one-device
 * array. parseRequest reads it back in the child through child::parseDevices, with requestNumber
 * checking the range of bus and address. storageFrom and batteryFrom drop readings that fall
 * outside plausible bounds.
 */
#include "devices/android/MtpSweep.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/Truncate.h"

namespace tavrel::devices::mtp {
namespace {

using nlohmann::json;
using child::compact;

constexpr uint64_t kLargestStorage = 100'000'000'000'000ULL;  // 10^14 bytes; beyond is a bad reading
// The summed capacity is later cast to int64_t, so the sum may not pass this bound.
constexpr uint64_t kLargestByteCount = INT64_MAX;

// A request number: absent gives 0; a number that does not fit the field, or any
// other type, throws.
int32_t requestNumber(const json& element, const char* key) {
    const auto it = element.find(key);
    if (it == element.end()) return 0;
    std::optional<int32_t> number;
    switch (it->type()) {
    case json::value_t::number_integer: {
        const auto value = it->get<json::number_integer_t>();
        // A value beyond int32_t is refused: 3000000000 leaves number empty and throws
        // out_of_range below.
        if (value >= INT32_MIN && value <= INT32_MAX) number = static_cast<int32_t>(value);
        break;
    }
    case json::value_t::number_unsigned: {
        const auto value = it->get<json::number_unsigned_t>();
        // An unsigned 2147483648 is one past INT32_MAX and also throws.
        if (value <= INT32_MAX) number = static_cast<int32_t>(value);
        break;
    }
    case json::value_t::number_float: number = truncated<int32_t>(it->get<json::number_float_t>()); break;
    default: throw std::invalid_argument(std::string("\"") + key + "\" must be a number");
    }
    if (!number) throw std::out_of_range(std::string("\"") + key + "\" is out of range");
    return *number;
}

}  // namespace

std::string requestFor(const ProbeTarget& target) {
    json device = {{"key", target.key},
                   {"bus", target.bus},
                   {"address", target.address},
                   {"vendorId", target.vendorId},
                   {"productId", target.productId}};
    // Compact output holds no line breaks, so the trailing newline ends the request's single line.
    return compact(json::array({device})) + "\n";
}

std::optional<std::vector<ProbeTarget>> parseRequest(const std::string& text) {
    return child::parseDevices(text, kLargestRequest, kMostRequestedDevices, [](const json& element) {
        ProbeTarget target;
        // A missing member gives ""; a member of another type makes json::value throw, which
        // refuses the whole request.
        target.key = element.value("key", std::string());
        target.bus = requestNumber(element, "bus");
        target.address = requestNumber(element, "address");
        target.vendorId = element.value("vendorId", std::string());
        target.productId = element.value("productId", std::string());
        return target;
    });
}

std::optional<Storage> storageFrom(const LIBMTP_devicestorage_t* first) {
    uint64_t capacity = 0;
    uint64_t available = 0;
    for (const LIBMTP_devicestorage_t* entry = first; entry != nullptr; entry = entry->next) {
        // A 64 GB entry with 10 GB free is added; one that reports capacity 0, or more free space
        // than capacity, is skipped while the others still count.
        if (entry->MaxCapacity == 0 || entry->MaxCapacity > kLargestStorage) continue;
        if (entry->FreeSpaceInBytes > entry->MaxCapacity) continue;
        capacity += entry->MaxCapacity;
        available += entry->FreeSpaceInBytes;
        // Each entry is below 2^47: the sums cannot wrap before they pass the limit.
        if (capacity > kLargestByteCount) return std::nullopt;
    }
    // Covers an empty list as well as one in which every entry was skipped.
    if (capacity == 0) return std::nullopt;
    Storage storage;
    storage.capacityBytes = static_cast<int64_t>(capacity);
    storage.availableBytes = static_cast<int64_t>(available);
    return storage;
}

std::optional<Battery> batteryFrom(uint8_t maximum, uint8_t current) {
    if (maximum == 0 || current > maximum) return std::nullopt;
    Battery battery;
    // Rounds down: a current level of 2 out of a maximum of 3 gives 66.
    battery.percent = int32_t{current} * 100 / int32_t{maximum};
    return battery;
}

}  // namespace tavrel::devices::mtp
