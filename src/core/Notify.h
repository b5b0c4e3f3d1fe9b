#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace tavrel {

// Where the dock registry sends its notifications ("dock.added", ...).
using NotifyCallback = std::function<void(const std::string& method, const nlohmann::json& params)>;

}  // namespace tavrel
