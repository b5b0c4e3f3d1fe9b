#pragma once

#include "core/Text.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace tavrel::api {

// JSON-RPC error codes of the API.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kDockNotFound = -32001;
constexpr int kSerialNotOpen = -32002;
constexpr int kNotSupported = -32003;
constexpr int kBusy = -32004;

// A refused request: the code and reason word go to the client with message().
// The message may quote what the client sent, NUL bytes included, so the client
// gets it whole from message(); what() is its printable form, for log lines.
class ApiError : public std::runtime_error {
public:
    ApiError(int code, std::string reason, std::string message)
        : std::runtime_error(text::printable(message)), code(code), reason(std::move(reason)),
          whole(std::move(message)) {}

    const std::string& message() const noexcept { return whole; }

    int code;
    std::string reason;

private:
    std::string whole;
};

}  // namespace tavrel::api
