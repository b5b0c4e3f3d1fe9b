#include "service/Methods.h"

#include "api/ApiError.h"
#include "dock/DockManager.h"
#include "service/Service.h"

namespace tavrel {

MethodTable methodTable() {
    MethodTable table;
    // The two that only read, answered at once.
    table["docks.list"] = [](MethodContext& context, const nlohmann::json&) { context.answer(context.docks.list()); };
    table["service.info"] = [](MethodContext& context, const nlohmann::json&) {
        context.answer(Service::serviceInfo());
    };
    addHistoryMethods(table);
    addFirmwareMethods(table);
    addConsoleMethods(table);
    return table;
}

void answerRequest(const MethodTable& methods, DockManager& docks, store::Store& store, const std::string& method,
                   const nlohmann::json& params, api::Respond respond) {
    MethodContext context{docks, store, std::move(respond)};
    try {
        const auto found = methods.find(method);
        if (found == methods.end())
            throw api::ApiError(api::kMethodNotFound, "method_not_found", "Unknown method " + method);
        found->second(context, params);
    } catch (...) {
        // A method that kept its answer for later and then failed would otherwise
        // leave its client waiting for ever. Respond lets only the first answer through.
        context.respond(nullptr, std::current_exception());
    }
}

}  // namespace tavrel
