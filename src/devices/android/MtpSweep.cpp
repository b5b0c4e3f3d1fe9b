#include "devices/android/MtpSweep.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "devices/Truncate.h"

namespace tavrel::devices::mtp {
namespace {

using nlohmann::json;

constexpr uint64_t kLargestStorage = 100'000'000'000'000ULL;  // 10^14 bytes; beyond is a bad reading
constexpr uint64_t kLargestByteCount = INT64_MAX;

// Compact, keys in byte order; a text that is not UTF-8 cannot stop a reply.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A request number: absent gives 0; a number that does not fit the field, or any
// other type, throws.
int32_t requestNumber(const json& element, const char* key) {
    const auto it = element.find(key);
    if (it == element.end()) return 0;
    std::optional<int32_t> number;
    switch (it->type()) {
    case json::value_t::number_integer: {
        const auto value = it->get<json::number_integer_t>();
        if (value >= INT32_MIN && value <= INT32_MAX) number = static_cast<int32_t>(value);
        break;
    }
    case json::value_t::number_unsigned: {
        const auto value = it->get<json::number_unsigned_t>();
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
    return compact(json::array({device})) + "\n";
}

std::optional<std::vector<ProbeTarget>> parseRequest(const std::string& text) {
    if (text.size() > kLargestRequest) return std::nullopt;
    const json request = json::parse(text, nullptr, false);
    if (!request.is_array() || request.size() > kMostRequestedDevices) return std::nullopt;
    std::vector<ProbeTarget> targets;
    for (const json& element : request) {
        if (!element.is_object()) throw std::invalid_argument("a device must be a JSON object");
        ProbeTarget target;
        target.key = element.value("key", std::string());
        target.bus = requestNumber(element, "bus");
        target.address = requestNumber(element, "address");
        target.vendorId = element.value("vendorId", std::string());
        target.productId = element.value("productId", std::string());
        targets.push_back(std::move(target));
    }
    return targets;
}

std::string replyFor(const std::vector<ProbeTarget>& targets) {
    json reply = json::object();
    for (const ProbeTarget& target : targets) {
        if (target.details.state == ProbeState::Unsupported && !target.details.hasAnything()) continue;
        reply[target.key] = target.details;
    }
    return compact(reply);
}

Answer answerFor(const std::string& reply, const std::string& key) {
    Answer answer;
    const json parsed = json::parse(reply, nullptr, false);
    if (!parsed.is_object()) return answer;
    const auto entry = parsed.find(key);
    if (entry == parsed.end() || !entry->is_object()) return answer;
    // Read into a fresh value: a mistyped member must not leave half an answer.
    try {
        DeviceDetails details;
        from_json(*entry, details);
        answer.details = std::move(details);
        answer.kind = Answer::Kind::Details;
    } catch (const json::exception&) {
        answer.kind = Answer::Kind::Malformed;
    }
    return answer;
}

std::optional<Storage> storageFrom(const LIBMTP_devicestorage_t* first) {
    uint64_t capacity = 0;
    uint64_t available = 0;
    for (const LIBMTP_devicestorage_t* entry = first; entry != nullptr; entry = entry->next) {
        if (entry->MaxCapacity == 0 || entry->MaxCapacity > kLargestStorage) continue;
        if (entry->FreeSpaceInBytes > entry->MaxCapacity) continue;
        capacity += entry->MaxCapacity;
        available += entry->FreeSpaceInBytes;
        // Each entry is below 2^47: the sums cannot wrap before they pass the limit.
        if (capacity > kLargestByteCount) return std::nullopt;
    }
    if (capacity == 0) return std::nullopt;
    Storage storage;
    storage.capacityBytes = static_cast<int64_t>(capacity);
    storage.availableBytes = static_cast<int64_t>(available);
    return storage;
}

std::optional<Battery> batteryFrom(uint8_t maximum, uint8_t current) {
    if (maximum == 0 || current > maximum) return std::nullopt;
    Battery battery;
    battery.percent = int32_t{current} * 100 / int32_t{maximum};
    return battery;
}

}  // namespace tavrel::devices::mtp
