#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dock/DockState.h"

namespace tavrel::settings {

// What a client's config asks of a dock, measured against what the dock said it
// holds. Keys read: "name", "portModes" (or one "portMode" for all), "portMap"
// (compared, never written) and "updateIntervalSeconds"; others are ignored.
struct Plan {
    // "settings_set <key> <value>" lines, in the order they go out.
    std::vector<std::string> commands;
    // A new stream interval, when it differs from the current one.
    std::optional<int64_t> intervalMs;
};

// Builds the plan. A config that is not an object counts as an empty one.
// Throws std::invalid_argument, before anything changes, for a config the dock
// can't take: per-port modes that don't match its port count, or a name holding
// control bytes (they would end the console line and start another command).
// Logs a warning when the modes can't be compared or a port map differs.
Plan plan(const nlohmann::json& config, const DockState& state);

}  // namespace tavrel::settings
