#include "dock/DockManager.h"
#include "service/Dispatch.h"
#include "service/Methods.h"
#include "store/Store.h"

namespace tavrel {

using nlohmann::json;

namespace {

// Most stored events a "dock.events" answer carries.
constexpr int kStoredEventsLimit = 200;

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

}  // namespace

void addHistoryMethods(MethodTable& table) {
    table["dock.events"] = dockEvents;
}

}  // namespace tavrel
