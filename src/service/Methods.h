#pragma once

#include "api/JsonRpc.h"

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace tavrel {

class DockManager;
namespace store {
class Store;
}

// What a request method may use: the dock registry, the history and the
// request's answer. Every method answers through `respond`: before it returns,
// or later through a copy it keeps (once the history has answered). A method
// refuses a request by throwing.
struct MethodContext {
    DockManager& docks;
    store::Store& store;
    api::Respond respond;

    // Answers at once with the result.
    void answer(nlohmann::json result) const { respond(std::move(result), nullptr); }
};

using MethodHandler = std::function<void(MethodContext& context, const nlohmann::json& params)>;
using MethodTable = std::map<std::string, MethodHandler, std::less<>>;

// Each family of methods adds its rows in its own file; Methods.cpp holds
// "docks.list" and "service.info".
void addHistoryMethods(MethodTable& table);   // HistoryMethods.cpp: events and history
void addFirmwareMethods(MethodTable& table);  // FirmwareMethods.cpp: installs, leaving the bootloader
void addConsoleMethods(MethodTable& table);   // ConsoleMethods.cpp: console writes and settings

// Every method the service answers; a name not in it is unknown.
MethodTable methodTable();

// Looks the method up in methods and runs it on the registry and the history:
// the request is answered through respond, once, at once or later. An unknown
// method is -32601; whatever a method throws is its answer, even when it has
// kept its answer for later (a plain exception is then -32603), unless it has
// answered already. The service, its tests and the fuzzer all answer requests here.
void answerRequest(const MethodTable& methods, DockManager& docks, store::Store& store, const std::string& method,
                   const nlohmann::json& params, api::Respond respond);

}  // namespace tavrel
