// One client line through the JSON-RPC layer, with a handler that answers, fails
// with an API error or throws, depending on the method.
#include "FuzzInput.h"
#include "api/JsonRpc.h"

#include <stdexcept>

namespace {

nlohmann::json handler(const std::string& method, const nlohmann::json& params) {
    if (method == "fail") throw tavrel::api::ApiError(-32001, "dock_not_found", "No dock");
    if (method == "boom") throw std::runtime_error("boom");
    if (method == "dump") return params.dump();
    return params;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(tavrel::fuzz::text(data, size));
    if (line.empty()) return 0;  // the server never hands over an empty line
    const auto reply = tavrel::api::handleLine(line, handler);
    // Every reply is one line of JSON.
    if (reply && (reply->empty() || reply->back() != '\n' || reply->find('\n') != reply->size() - 1)) __builtin_trap();
    if (reply) (void)nlohmann::json::parse(*reply);
    return 0;
}
