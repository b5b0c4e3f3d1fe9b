/*
 * Helpers shared by the method handlers. They read a required dockId and a clamped limit, and turn
 * the registry's Result values into ApiErrors that name the dock.
 */
#include "service/RequestParams.h"

#include "api/ApiError.h"

#include <algorithm>

namespace tavrel {

using nlohmann::json;

std::string requireDockId(const json& params, const std::string& method) {
    // Params that are not an object, such as an array or null, get the same error as a missing
    // dockId.
    if (params.is_object()) {
        auto found = params.find("dockId");
        if (found != params.end() && found->is_string()) return found->get<std::string>();
    }
    throw api::ApiError(api::kInvalidParams, "invalid_params", method + " requires a string parameter dockId");
}

void throwIfFailed(DockManager::Result result, const std::string& dockId) {
    switch (result) {
    case DockManager::Result::NoSuchDock:
        throw api::ApiError(api::kDockNotFound, "dock_not_found", "No dock with id " + dockId);
    case DockManager::Result::SerialNotOpen:
        throw api::ApiError(api::kSerialNotOpen, "serial_not_open",
                            "The control port of dock " + dockId + " is not open");
    case DockManager::Result::NotSupported:
        throw api::ApiError(api::kNotSupported, "not_supported", "Dock " + dockId + " does not support this yet");
    case DockManager::Result::Busy:
        throw api::ApiError(api::kBusy, "busy", "Dock " + dockId + " is busy with another operation");
    // Busy and Backlogged share the busy code and differ only in message.
    case DockManager::Result::Backlogged:
        throw api::ApiError(api::kBusy, "busy",
                            "Dock " + dockId + " is still taking earlier console input; try again shortly");
    case DockManager::Result::Ok: return;
    }
}

std::int32_t readLimit(const json& params, std::int32_t defaultLimit, std::int32_t maximum) {
    if (!params.is_object()) return defaultLimit;
    auto found = params.find("limit");
    if (found == params.end()) return defaultLimit;
    // Checked before is_number_integer, which is also true for unsigned values. For example, 0
    // becomes 1, and 99999999999 becomes maximum.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(maximum)
                   ? maximum
                   : std::max<std::int32_t>(1, static_cast<std::int32_t>(value));
    }
    if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        // Signed values below 1, such as -7, give 1.
        if (value < 1) return 1;
        return value > maximum ? maximum : static_cast<std::int32_t>(value);
    }
    // Floats, strings and other types give the default, so 2.5 yields defaultLimit.
    return defaultLimit;
}

}  // namespace tavrel
