#include "api/JsonRpc.h"

#include "service/core/Log.h"

namespace tavrel::api {

using nlohmann::json;

namespace {

// Copying, comparing and serialising a JSON value recurse once per level: a
// line of a few hundred kilobytes of "[" would overflow the stack. Nothing a
// client sends legitimately comes near this depth.
constexpr std::size_t kMaxNestingDepth = 512;

// True when the brackets outside strings nest deeper than the limit. Counts
// only; whether the text is valid JSON is for the parser to say.
bool nestsTooDeep(const std::string& text) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNestingDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

json makeErrorResponse(const json& id, int code, const std::string& reason, const std::string& message) {
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"error", {{"code", code}, {"message", message}, {"data", {{"reason", reason}}}}}};
}

json makeNotification(const std::string& method, const json& params) {
    return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

std::string encodeLine(const json& message) {
    return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<std::string> handleLine(const std::string& line, const RequestHandler& handler) {
    const json message = nestsTooDeep(line) ? json(json::value_t::discarded)
                                            : json::parse(line, nullptr, /*allow_exceptions=*/false,
                                                          /*ignore_comments=*/false);
    if (message.is_discarded())
        return encodeLine(makeErrorResponse(nullptr, kParseError, "parse_error", "Message is not valid JSON"));

    const bool hasId = message.is_object() && message.contains("id");
    const json id = hasId ? message["id"] : json(nullptr);

    const bool isRequest = message.is_object() && message.contains("jsonrpc") && message["jsonrpc"] == "2.0" &&
                           message.contains("method") && message["method"].is_string();
    if (!isRequest)
        return encodeLine(makeErrorResponse(id, kInvalidRequest, "invalid_request", "Expected a JSON-RPC 2.0 request"));

    const std::string method = message["method"].get<std::string>();
    const json params = message.contains("params") ? message["params"] : json::object();

    json response;
    try {
        response = json{{"jsonrpc", "2.0"}, {"id", id}, {"result", handler(method, params)}};
    } catch (const ApiError& e) {
        response = makeErrorResponse(id, e.code, e.reason, e.message());
    } catch (const std::exception& e) {
        log::error("Request " + method + " failed: " + e.what());
        response = makeErrorResponse(id, kInternalError, "internal_error", e.what());
    }
    // A notification from a client is carried out, but nothing is reported back.
    if (!hasId) return std::nullopt;
    return encodeLine(response);
}

}  // namespace tavrel::api
