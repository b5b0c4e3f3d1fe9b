/*
 * Two request handlers that hand data to a dock through the registry. serialWrite sends a decoded
 * string to the dock's serial port and answers with its length. setConfig passes a config value
 * and answers with what the registry wrote into result.
 */
#include "api/ApiError.h"
#include "dock/DockManager.h"
#include "service/Methods.h"
#include "service/RequestParams.h"

#include <stdexcept>

namespace tavrel {

using nlohmann::json;

namespace {

void serialWrite(MethodContext& context, const json& params) {
    const std::string dockId = requireDockId(params, "serial.write");
    auto data = params.find("data");
    if (data == params.end() || !data->is_string())
        throw api::ApiError(api::kInvalidParams, "invalid_params", "serial.write requires a string parameter data");
    std::string bytes = data->get<std::string>();
    // The client's count: the bytes of the text as it arrived, after JSON decoding.
    const std::uint64_t count = bytes.size();
    // bytes is moved into the registry, so its size was taken first.
    throwIfFailed(context.docks.writeSerial(dockId, std::move(bytes)), dockId);
    context.answer({{"bytes", count}});
}

void setConfig(MethodContext& context, const json& params) {
    const std::string dockId = requireDockId(params, "dock.setConfig");
    auto config = params.find("config");
    // Only presence is checked; any JSON type goes on to the registry.
    if (config == params.end())
        throw api::ApiError(api::kInvalidParams, "invalid_params", "dock.setConfig requires a parameter config");
    json result;
    try {
        // The registry rejects a config by throwing std::invalid_argument, answered as
        // invalid_config under the invalid-params code. Other exceptions pass up unchanged.
        throwIfFailed(context.docks.setConfig(dockId, *config, result), dockId);
    } catch (const std::invalid_argument& refused) {
        throw api::ApiError(api::kInvalidParams, "invalid_config", refused.what());
    }
    context.answer(std::move(result));
}

}  // namespace

void addConsoleMethods(MethodTable& table) {
    table["serial.write"] = serialWrite;
    table["dock.setConfig"] = setConfig;
}

}  // namespace tavrel
