#include "api/JsonRpc.h"

#include "core/Log.h"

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

std::variant<Request, std::string> readRequest(const std::string& line) {
    // The parser takes a raw NUL for the end of its input and would answer the
    // text before it. A raw NUL is valid nowhere in JSON (a string escapes it).
    const bool refused = line.find('\0') != std::string::npos || nestsTooDeep(line);
    const json message = refused ? json(json::value_t::discarded)
                                 : json::parse(line, nullptr, /*allow_exceptions=*/false,
                                               /*ignore_comments=*/false);
    if (message.is_discarded())
        return encodeLine(makeErrorResponse(nullptr, kParseError, "parse_error", "Message is not valid JSON"));

    Request request;
    request.hasId = message.is_object() && message.contains("id");
    if (request.hasId) request.id = message["id"];

    const bool isRequest = message.is_object() && message.contains("jsonrpc") && message["jsonrpc"] == "2.0" &&
                           message.contains("method") && message["method"].is_string();
    if (!isRequest)
        return encodeLine(
            makeErrorResponse(request.id, kInvalidRequest, "invalid_request", "Expected a JSON-RPC 2.0 request"));

    request.method = message["method"].get<std::string>();
    request.params = message.contains("params") ? message["params"] : json::object();
    return request;
}

std::optional<std::string> answer(const Request& request, json result, std::exception_ptr failure) {
    json response;
    if (!failure) {
        // Built member by member: the result (a whole dock list, say) is moved, not copied.
        response = json::object();
        response["jsonrpc"] = "2.0";
        response["id"] = request.id;
        response["result"] = std::move(result);
    } else {
        try {
            std::rethrow_exception(failure);
        } catch (const ApiError& e) {
            response = makeErrorResponse(request.id, e.code, e.reason, e.message());
        } catch (const std::exception& e) {
            log::error("Request " + request.method + " failed: " + e.what());
            response = makeErrorResponse(request.id, kInternalError, "internal_error", e.what());
        } catch (...) {
            log::error("Request " + request.method + " failed");
            response = makeErrorResponse(request.id, kInternalError, "internal_error", "unknown failure");
        }
    }
    // A notification from a client is carried out, but nothing is reported back.
    if (!request.hasId) return std::nullopt;
    return encodeLine(response);
}

std::optional<std::string> internalErrorLine(const Request& request, const std::string& message) noexcept {
    if (!request.hasId) return std::nullopt;
    try {
        return encodeLine(makeErrorResponse(request.id, kInternalError, "internal_error", message));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> answerSafely(const Request& request, json result, std::exception_ptr failure) noexcept {
    try {
        return answer(request, std::move(result), failure);
    } catch (const std::exception& e) {
        try {
            log::error("Answering request " + request.method + " failed: " + e.what());
        } catch (...) {}
        return internalErrorLine(request, e.what());
    } catch (...) {
        return internalErrorLine(request, "unknown failure");
    }
}

}  // namespace tavrel::api
