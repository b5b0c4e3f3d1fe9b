#include "api/ApiError.h"
#include "dock/DockManager.h"
#include "service/Methods.h"
#include "service/RequestParams.h"

namespace tavrel {

using nlohmann::json;

namespace {

// A parameter that is not a string counts as not given.
std::string optionalText(const json& params, const char* key) {
    auto found = params.find(key);
    return found != params.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// NotSupported with a reason tells the client why; the other results as usual.
void throwIfRefused(DockManager::Result result, const std::string& dockId, const std::string& reason) {
    if (result == DockManager::Result::NotSupported && !reason.empty())
        throw api::ApiError(api::kNotSupported, "not_supported", reason);
    throwIfFailed(result, dockId);
}

void installFirmware(MethodContext& context, const json& params) {
    const std::string dockId = requireDockId(params, "dock.installFirmware");
    // Without a file there is nothing to install: a client fault, not a missing file.
    auto file = params.find("file");
    if (file == params.end() || !file->is_string())
        throw api::ApiError(api::kInvalidParams, "invalid_params",
                            "dock.installFirmware requires a string parameter file");
    std::string reason;
    const auto result =
        context.docks.installFirmware(dockId, optionalText(params, "version"), file->get<std::string>(), reason);
    throwIfRefused(result, dockId, reason);
    context.answer(json::object());
}

void exitBootloader(MethodContext& context, const json& params) {
    const std::string dockId = requireDockId(params, "dock.exitBootloader");
    std::string reason;
    throwIfRefused(context.docks.exitBootloader(dockId, reason), dockId, reason);
    context.answer(json::object());
}

}  // namespace

void addFirmwareMethods(MethodTable& table) {
    table["dock.installFirmware"] = installFirmware;
    table["dock.exitBootloader"] = exitBootloader;
}

}  // namespace tavrel
