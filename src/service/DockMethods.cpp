/*
 * Registers docks.list and service.info, two read-only methods that each answer at once, from the
 * registry or the fixed service description.
 */
#include "dock/DockManager.h"
#include "service/Methods.h"
#include "service/Service.h"

namespace tavrel {

using nlohmann::json;

void addDockMethods(MethodTable& table) {
    table["docks.list"] = [](MethodContext& context, const json&) { context.answer(context.docks.list()); };
    table["service.info"] = [](MethodContext& context, const json&) { context.answer(Service::serviceInfo()); };
}

}  // namespace tavrel
