#include "service/Methods.h"

#include "api/ApiError.h"

namespace tavrel {

MethodTable methodTable() {
    MethodTable table;
    addDockMethods(table);
    addHistoryMethods(table);
    addFirmwareMethods(table);
    addConsoleMethods(table);
    return table;
}

void answerRequest(const MethodTable& methods, DockManager& docks, store::Store& store, const std::string& method,
                   const nlohmann::json& params, api::Respond respond) {
    nlohmann::json result;
    try {
        const auto found = methods.find(method);
        if (found == methods.end())
            throw api::ApiError(api::kMethodNotFound, "method_not_found", "Unknown method " + method);
        MethodContext context{docks, store, respond};
        result = found->second(context, params);
    } catch (...) {
        // A method takes the answer only as its last step, so it is still here.
        if (respond) respond(nullptr, std::current_exception());
        return;
    }
    // Still here unless the method answers later.
    if (respond) respond(std::move(result), nullptr);
}

}  // namespace tavrel
