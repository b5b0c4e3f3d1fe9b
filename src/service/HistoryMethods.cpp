#include "api/ApiError.h"
#include "dock/DockManager.h"
#include "service/Dispatch.h"
#include "service/Methods.h"
#include "store/Store.h"

#include <limits>
#include <optional>

namespace tavrel {

using nlohmann::json;

namespace {

// Most stored events a "dock.events" answer carries.
constexpr int kStoredEventsLimit = 200;
constexpr std::int32_t kHistoryDefault = 60;
constexpr std::int32_t kHistoryMaximum = 2000;
constexpr std::int32_t kSamplesDefault = 500;
constexpr std::int32_t kSamplesMaximum = 5000;
constexpr std::int32_t kPendingDefault = 500;
constexpr std::int32_t kPendingMaximum = 5000;

json dockEvents(MethodContext& context, const json& params) {
    const std::string dockId = requireDockId(params, "dock.events");
    json result;
    throwIfFailed(context.docks.events(dockId, result), dockId);
    if (context.store.isOpen()) {
        json stored = context.store.events(dockId, kStoredEventsLimit);
        if (!stored.empty()) result = {{"events", stored}};
    }
    return result;
}

json dockHistory(MethodContext& context, const json& params) {
    const std::string dockId = requireDockId(params, "dock.history");
    const int limit = readLimit(params, kHistoryDefault, kHistoryMaximum);
    if (context.docks.find(dockId) == nullptr) throwIfFailed(DockManager::Result::NoSuchDock, dockId);
    if (!context.store.isOpen()) throwIfFailed(DockManager::Result::NotSupported, dockId);
    return {{"environment",
             {{"intervalSeconds", context.store.settings().boardIntervalSeconds},
              {"samples", context.store.environmentSamples(dockId, limit)}}}};
}

json dockSamples(MethodContext& context, const json& params) {
    const std::string dockId = requireDockId(params, "dock.samples");
    // A port number beyond 32 bits names no port, rather than whichever its low bits give.
    std::optional<int> port;
    bool noSuchPort = false;
    const auto found = params.find("port");
    if (found != params.end() && found->is_number_integer()) {
        if (found->is_number_unsigned()) {
            const auto value = found->get<std::uint64_t>();
            noSuchPort = value > static_cast<std::uint64_t>(std::numeric_limits<int>::max());
            if (!noSuchPort) port = static_cast<int>(value);
        } else {
            const auto value = found->get<std::int64_t>();
            noSuchPort = value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max();
            if (!noSuchPort) port = static_cast<int>(value);
        }
    }
    const int limit = readLimit(params, kSamplesDefault, kSamplesMaximum);
    if (noSuchPort) return {{"samples", json::array()}};
    return {{"samples", context.store.portSamples(dockId, port, limit)}};
}

json historyPending(MethodContext& context, const json& params) {
    return context.store.pending(readLimit(params, kPendingDefault, kPendingMaximum));
}

json historyAcknowledge(MethodContext& context, const json& params) {
    const auto cursor = params.is_object() ? params.find("cursor") : params.end();
    if (cursor == params.end() || !cursor->is_object())
        throw api::ApiError(api::kInvalidParams, "invalid_params", "history.acknowledge requires a parameter cursor");
    context.store.markUploaded(*cursor);
    return json::object();
}

json historyStats(MethodContext& context, const json&) { return context.store.stats(); }

}  // namespace

void addHistoryMethods(MethodTable& table) {
    table["dock.events"] = dockEvents;
    table["dock.history"] = dockHistory;
    table["dock.samples"] = dockSamples;
    table["history.pending"] = historyPending;
    table["history.acknowledge"] = historyAcknowledge;
    table["history.stats"] = historyStats;
}

}  // namespace tavrel
