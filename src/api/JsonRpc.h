#pragma once

#include "api/ApiError.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace tavrel::api {

// {"error":{"code":..,"data":{"reason":..},"message":..},"id":..,"jsonrpc":"2.0"}
nlohmann::json makeErrorResponse(const nlohmann::json& id, int code, const std::string& reason,
                                 const std::string& message);

// {"jsonrpc":"2.0","method":..,"params":..}
nlohmann::json makeNotification(const std::string& method, const nlohmann::json& params);

// Compact JSON plus a newline; invalid UTF-8 becomes U+FFFD, non-ASCII stays raw.
std::string encodeLine(const nlohmann::json& message);

// How one request is answered, once: with its result, or with the exception
// it failed with (an ApiError or any other std::exception).
using Respond = std::function<void(nlohmann::json result, std::exception_ptr failure)>;
// A request handler that answers through respond, before it returns or later
// on the loop.
using DeferringHandler = std::function<void(const std::string& method, const nlohmann::json& params, Respond respond)>;

struct Request {
    nlohmann::json id;   // null when the message had none
    bool hasId = false;  // a notification from a client gets no answer
    std::string method;
    nlohmann::json params;
};

// Parses and checks one non-empty line: the request, or the encoded error to send back.
std::variant<Request, std::string> readRequest(const std::string& line);

// The encoded answer to a request, or nothing for a notification. A failure
// that is not an ApiError is logged as the request's failure.
std::optional<std::string> answer(const Request& request, nlohmann::json result, std::exception_ptr failure);

// Handles one non-empty line from a client: parses and checks it, calls the
// handler and returns the encoded line to send back, or nothing when the
// request was a notification (no "id").
std::optional<std::string> handleLine(const std::string& line, const RequestHandler& handler);

}  // namespace tavrel::api
