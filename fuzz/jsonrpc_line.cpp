// One client line through the JSON-RPC layer as the API server takes it: read and
// checked, handed with its Respond to a handler that answers, fails with an API
// error or throws, depending on the method, and answered.
#include "FuzzInput.h"
#include "api/JsonRpc.h"

#include <optional>
#include <stdexcept>

namespace {

using nlohmann::json;

void handler(const std::string& method, const json& params, const tavrel::api::Respond& respond) {
    if (method == "fail") throw tavrel::api::ApiError(-32001, "dock_not_found", "No dock");
    if (method == "boom") throw std::runtime_error("boom");
    respond(method == "dump" ? json(params.dump()) : params, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(tavrel::fuzz::text(data, size));
    if (line.empty()) return 0;  // the server never hands over an empty line
    std::optional<std::string> reply;
    auto read = tavrel::api::readRequest(line);
    if (auto* error = std::get_if<std::string>(&read)) {
        reply = std::move(*error);
    } else {
        const auto& request = std::get<tavrel::api::Request>(read);
        const tavrel::api::Respond respond = [&](json result, std::exception_ptr failure) {
            reply = tavrel::api::answerSafely(request, std::move(result), failure);
        };
        try {
            handler(request.method, request.params, respond);
        } catch (...) {
            respond(nullptr, std::current_exception());
        }
    }
    // Every reply is one line of JSON.
    if (reply && (reply->empty() || reply->back() != '\n' || reply->find('\n') != reply->size() - 1)) __builtin_trap();
    if (reply) (void)nlohmann::json::parse(*reply);
    return 0;
}
