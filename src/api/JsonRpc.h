#pragma once

#include "api/ApiError.h"

#include <optional>
#include <string>

namespace tavrel::api {

// {"error":{"code":..,"data":{"reason":..},"message":..},"id":..,"jsonrpc":"2.0"}
nlohmann::json makeErrorResponse(const nlohmann::json& id, int code, const std::string& reason,
                                 const std::string& message);

// {"jsonrpc":"2.0","method":..,"params":..}
nlohmann::json makeNotification(const std::string& method, const nlohmann::json& params);

// Compact JSON plus a newline; invalid UTF-8 becomes U+FFFD, non-ASCII stays raw.
std::string encodeLine(const nlohmann::json& message);

// Handles one non-empty line from a client: parses and checks it, calls the
// handler and returns the encoded line to send back, or nothing when the
// request was a notification (no "id").
std::optional<std::string> handleLine(const std::string& line, const RequestHandler& handler);

}  // namespace tavrel::api
