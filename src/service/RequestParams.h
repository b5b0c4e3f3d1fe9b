#pragma once

#include "dock/DockManager.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tavrel {

// Reading a request's parameters and turning the registry's refusals into API
// errors, shared by the method families.

// The "dockId" string of a request; ApiError -32602 when it is missing or not a string.
std::string requireDockId(const nlohmann::json& params, const std::string& method);

// Turns a failed registry operation into the matching ApiError; Ok passes.
void throwIfFailed(DockManager::Result result, const std::string& dockId);

// The request's "limit" when it is a JSON integer, clamped to 1..maximum on its
// whole value (a huge limit gives the maximum); otherwise the default.
std::int32_t readLimit(const nlohmann::json& params, std::int32_t defaultLimit, std::int32_t maximum);

}  // namespace tavrel
